// libcurl, opened when the first request needs it rather than when the program
// starts. Linked the usual way, libcurl and the two dozen libraries it brings
// (OpenSSL, GnuTLS through librtmp and libldap, Kerberos, libssh2, nghttp2, …)
// are mapped, relocated and initialised before main, on the thread that then
// has to bring up the window, and every symbol GTK's libraries look up has to
// pass them. Opened here, that work runs on the thread that sends the first
// request (at start, the start-up thread, while GTK comes up on the main
// thread), and libcurl's libraries stay out of the global symbol scope.
//
// The functions below are the libcurl functions this program calls, with
// libcurl's own names and signatures; each forwards to the real one. The rest
// of the program includes <curl/curl.h> and calls libcurl as it always did.
// Without libcurl on the system every request fails with libcurl's own error
// codes ("Failed initialization"), as a missing handle does.

// The type-checking macros would wrap the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#ifndef TW_CURL_SONAME
#define TW_CURL_SONAME "libcurl.so.4"
#endif

namespace {

struct Curl {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_reset) easyReset = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_easy_header) easyHeader = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_share_init) shareInit = nullptr;
  decltype(&::curl_share_cleanup) shareCleanup = nullptr;
  decltype(&::curl_share_setopt) shareSetopt = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;
  decltype(&::curl_url_strerror) urlStrerror = nullptr;
};

template <class Fn>
void bind(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
}

Curl open() {
  Curl c;
  // Never closed: libcurl's global state lives as long as the process.
  void* lib = dlopen(TW_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return c;
  bind(lib, c.globalInit, "curl_global_init");
  bind(lib, c.easyInit, "curl_easy_init");
  bind(lib, c.easyCleanup, "curl_easy_cleanup");
  bind(lib, c.easyReset, "curl_easy_reset");
  bind(lib, c.easyPerform, "curl_easy_perform");
  bind(lib, c.easySetopt, "curl_easy_setopt");
  bind(lib, c.easyGetinfo, "curl_easy_getinfo");
  bind(lib, c.easyStrerror, "curl_easy_strerror");
  bind(lib, c.easyHeader, "curl_easy_header");
  bind(lib, c.free, "curl_free");
  bind(lib, c.shareInit, "curl_share_init");
  bind(lib, c.shareCleanup, "curl_share_cleanup");
  bind(lib, c.shareSetopt, "curl_share_setopt");
  bind(lib, c.slistAppend, "curl_slist_append");
  bind(lib, c.slistFreeAll, "curl_slist_free_all");
  bind(lib, c.url, "curl_url");
  bind(lib, c.urlCleanup, "curl_url_cleanup");
  bind(lib, c.urlGet, "curl_url_get");
  bind(lib, c.urlSet, "curl_url_set");
  bind(lib, c.urlStrerror, "curl_url_strerror");
  return c;
}

// Opened once, by whichever thread gets here first; the others wait for it.
const Curl& curl() {
  static const Curl c = open();
  return c;
}

}  // namespace

// The names in parentheses keep curl.h's function-like macros out.
CURLcode(curl_global_init)(long flags) {
  return curl().globalInit ? curl().globalInit(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)() {
  return curl().easyInit ? curl().easyInit() : nullptr;
}

void(curl_easy_cleanup)(CURL* h) {
  if (curl().easyCleanup) curl().easyCleanup(h);
}

void(curl_easy_reset)(CURL* h) {
  if (curl().easyReset) curl().easyReset(h);
}

CURLcode(curl_easy_perform)(CURL* h) {
  return curl().easyPerform ? curl().easyPerform(h) : CURLE_FAILED_INIT;
}

// The option's number says the type of its one argument.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  const auto fn = curl().easySetopt;
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  const auto fn = curl().easyGetinfo;
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = fn(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char*(curl_easy_strerror)(CURLcode code) {
  return curl().easyStrerror ? curl().easyStrerror(code) : "libcurl is not available";
}

CURLHcode(curl_easy_header)(CURL* h, const char* name, size_t index, unsigned int origin,
                            int request, struct curl_header** hout) {
  return curl().easyHeader ? curl().easyHeader(h, name, index, origin, request, hout)
                           : CURLHE_NOT_BUILT_IN;
}

void(curl_free)(void* p) {
  if (curl().free) curl().free(p);
}

CURLSH*(curl_share_init)() {
  return curl().shareInit ? curl().shareInit() : nullptr;
}

CURLSHcode(curl_share_cleanup)(CURLSH* share) {
  return curl().shareCleanup ? curl().shareCleanup(share) : CURLSHE_INVALID;
}

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int, the lock functions a
// function, CURLSHOPT_USERDATA a pointer.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  const auto fn = curl().shareSetopt;
  if (!fn) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = fn(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = fn(share, option, va_arg(ap, void (*)()));
      break;
    default:
      rc = fn(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* data) {
  return curl().slistAppend ? curl().slistAppend(list, data) : nullptr;
}

void(curl_slist_free_all)(struct curl_slist* list) {
  if (curl().slistFreeAll) curl().slistFreeAll(list);
}

CURLU*(curl_url)() {
  return curl().url ? curl().url() : nullptr;
}

void(curl_url_cleanup)(CURLU* u) {
  if (curl().urlCleanup) curl().urlCleanup(u);
}

CURLUcode(curl_url_get)(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return curl().urlGet ? curl().urlGet(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode(curl_url_set)(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return curl().urlSet ? curl().urlSet(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char*(curl_url_strerror)(CURLUcode code) {
  return curl().urlStrerror ? curl().urlStrerror(code) : "libcurl is not available";
}
