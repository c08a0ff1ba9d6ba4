/*
 * Builds one Options value in a fixed order: environment presets first, then argv from left to
 * right, then checks and defaults on the result. A flag therefore overrides the environment, and a
 * later flag overrides an earlier one that sets the same field. The secrets are checked and the
 * data path is filled in only after the loop, so both steps see the final values whatever their
 * source. The first bad argument ends the parse with a German error message and discards what was
 * read so far.
 */
#include "options.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tw::demo {
namespace {

// Accepts a whole decimal number within lo..hi, both ends included, and leaves `out` untouched on
// failure. from_chars skips no white space and takes no plus sign, so " 80" and "+80" are refused,
// as is empty text.
bool parseInt(std::string_view text, int lo, int hi, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing `end` with the end of the text refuses trailing characters: "80x" parses as 80 but
  // stops one character early. A number too large for int arrives here as an error code, not as a
  // wrapped value.
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A preset secret travels in a header or form value; refuse anything that
// could not be typed or would break the header line.
bool plainSecret(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  // Read as unsigned so that bytes from 0x80 up compare as large values; as a signed char they
  // would be negative. "ü" (0xC3 0xBC) fails the upper bound, a space (0x20) the lower one.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Resolves the running binary through /proc, so the result depends neither on the working
// directory nor on how argv[0] was spelled. An empty string means the link could not be read, and
// the caller then falls back.
std::string besideExecutable(const char* name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / name).string();
}

// A copy beside the executable (an installed demo) wins over the source tree
// the binary was built from.
std::string defaultDataPath() {
  std::string beside = besideExecutable("dashboard.json");
  if (!beside.empty() && ::access(beside.c_str(), R_OK) == 0) return beside;
  // This path is returned whether or not the file exists; only the copy beside the executable is
  // tested first.
  return std::string(TW_DEMO_DATA_DIR) + "/dashboard.json";
}

}  // namespace

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  // A variable that is set but empty counts as unset.
  if (const char* code = std::getenv("TW_DEMO_PAIRING_CODE"); code && *code) o.pairingCode = code;
  if (const char* token = std::getenv("TW_DEMO_TOKEN"); token && *token) o.token = token;

  for (int i = 1; i < argc; ++i) {
    // `arg` and `value` are views into argv, so whatever has to outlast the parse is copied into a
    // std::string in `o`.
    std::string_view arg = argv[i];
    std::string_view value;
    bool inlineValue = false;
    if (arg.starts_with("--")) {
      // Splits at the first '=' only, so "--delay-op=create_clip=200" becomes the option
      // "--delay-op" with the value "create_clip=200".
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // Finds the option's value: the text after '=' if there was one, even when empty, else the
    // next argument. Taking the next argument advances `i`, so the loop does not read it as an
    // option, and a value that starts with "--" is accepted. Call it once per option, since a
    // second call could swallow another argument.
    auto needValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto missing = [&] { return Fail("Wert fehlt für " + std::string(arg)); };

    // Help only sets a flag and parsing goes on, so a bad argument after --help still makes the
    // whole parse fail.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--port") {
      if (!needValue()) return missing();
      // 0 is within the range because it asks the system for a free port; 65535 is the highest TCP
      // port.
      if (!parseInt(value, 0, 65535, o.port)) return Fail("Ungültiger Port: " + std::string(value));
    } else if (arg == "--data") {
      if (!needValue()) return missing();
      o.dataPath = value;
    } else if (arg == "--pairing-code") {
      if (!needValue()) return missing();
      o.pairingCode = value;
    } else if (arg == "--token") {
      if (!needValue()) return missing();
      o.token = value;
    } else if (arg == "--delay-section" || arg == "--delay-op") {
      if (!needValue()) return missing();
      // The last '=' separates name and number, so the name itself may hold one: "a=b=50" gives
      // the name "a=b" and 50 ms.
      auto eq = value.rfind('=');
      int ms = 0;
      // `eq == 0` refuses an empty name such as "=50". This test must come before the substr call,
      // because npos + 1 wraps to 0 and would parse the whole value as the number. The upper limit
      // of 600000 ms is ten minutes.
      if (eq == std::string_view::npos || eq == 0 ||
          !parseInt(value.substr(eq + 1), 0, 600000, ms)) {
        return Fail("Erwartet NAME=MS für " + std::string(arg) + ": " + std::string(value));
      }
      // Both flags share the parsing above and differ only in the map they fill. Naming the same
      // section or operation again replaces its earlier delay.
      auto& delays = arg == "--delay-op" ? o.opDelays : o.sectionDelays;
      delays[std::string(value.substr(0, eq))] = ms;
    } else if (arg == "--fail-section") {
      if (!needValue()) return missing();
      o.failSections.insert(std::string(value));
    } else if (arg == "--fail-session") {
      o.failSession = true;
    } else if (arg == "--forget-sessions-every") {
      if (!needValue()) return missing();
      // Starts at 1 because 0 in the field means that sessions are kept; 86400 seconds are one
      // day.
      if (!parseInt(value, 1, 86400, o.forgetSessionsEvery)) {
        return Fail("Ungültige Sekundenzahl für --forget-sessions-every: " + std::string(value));
      }
    } else if (arg == "--fault") {
      if (!needValue()) return missing();
      // ParseFault works on `o.faults` directly, so repeated flags all reach the same object; its
      // error is passed on unchanged.
      if (auto parsed = ParseFault(value, o.faults); !parsed)
        return std::unexpected(parsed.error());
    } else if (arg == "--log-requests") {
      if (!needValue()) return missing();
      // An empty name would mean "no log" in Options, so the flag would silently do nothing if it
      // were let through.
      if (value.empty()) return Fail("Leerer Dateiname für --log-requests");
      o.logRequests = value;
    } else {
      // Positional arguments end here too, as the demo takes none. For "--name=value" the message
      // shows only the part before '='.
      return Fail("Unbekannte Option: " + std::string(arg));
    }
  }

  // Empty is skipped because it asks for a random code. A preset from the environment that a flag
  // has replaced is gone by now and is not checked.
  if (!o.pairingCode.empty() && !plainSecret(o.pairingCode)) {
    return Fail("Kopplungscode darf nur sichtbare ASCII-Zeichen enthalten (höchstens 256)");
  }
  if (!o.token.empty() && !plainSecret(o.token)) {
    return Fail("Token darf nur sichtbare ASCII-Zeichen enthalten (höchstens 256)");
  }
  // "--data=" leaves the path empty as well and so also selects the default.
  if (o.dataPath.empty()) o.dataPath = defaultDataPath();
  return o;
}

// The raw string is returned exactly as laid out here, line breaks and indentation included, and
// ends at the first closing parenthesis directly followed by a double quote. Defaults and option
// names are repeated by hand, so a change in ParseOptions or Options has to be made here too.
std::string HelpText() {
  return R"(Usage: tidewhistle-demo [OPTIONS]

DEMO SOFTWARE. This is a stand-in for the streaming service's web dashboard,
made for trying Tidewhistle Desktop and for its tests. It is not the real
service: nothing is streamed, clipped, stored or sent anywhere, and every
message it answers with is made up. It listens on 127.0.0.1 only; do not
expose it to a network.

On start it prints two lines and then serves until SIGINT or SIGTERM:
  Base URL: http://127.0.0.1:<port>
  Pairing code: <code>
A POST to /demo-control/forget-sessions (answered once done) or SIGUSR1
makes it forget every browser session at once (see --forget-sessions-every).
Enter the base URL and the code in Tidewhistle Desktop to pair. The code
works once; the token it is redeemed for lives as long as this process.

Options:
  --port N              TCP port on 127.0.0.1 (default 0: a free port)
  --data FILE           dashboard description (default: dashboard.json beside
                        the executable, else demo/dashboard.json of the source
                        tree this binary was built from)
  --pairing-code CODE   use CODE instead of a random pairing code
                        (or environment variable TW_DEMO_PAIRING_CODE)
  --token TOKEN         hand out TOKEN instead of a random desktop token, so a
                        paired client stays paired across restarts of the demo
                        (or environment variable TW_DEMO_TOKEN)
  -h, --help            this text

Test scenarios:
  --delay-section ID=MS answer the section ID only after MS milliseconds
                        (repeatable)
  --delay-op OP=MS      answer the desktop operation OP (e.g. create_clip)
                        only after MS milliseconds (repeatable)
  --fail-section ID     answer the section ID with HTTP 500 (repeatable)
  --fail-session        answer every session request with HTTP 401
  --forget-sessions-every N
                        forget every browser session (cookie and CSRF value)
                        each N seconds, as a restarted service or the expiry
                        of idle sessions does; a form post or upload with a
                        forgotten session is refused with HTTP 403
  --fault TARGET=KIND   break every reply to TARGET in the way KIND says
                        (repeatable; the request itself is still carried out).
                        TARGET: session, manifest, connect (both of them),
                        section (every section), section:ID, submit (every
                        form post or upload to a dashboard endpoint), op:NAME
                        (the desktop operation NAME, e.g. op:create_clip).
                        KIND:
                          slow[:MS]  the body trickles out in 20 pieces over
                                     MS milliseconds (default 10000)
                          drop       the connection closes after half of the
                                     announced body
                          cut        a complete reply with only the first
                                     half of the body
                          huge       a 9 MiB JSON reply
                          badutf8    the reply with bytes that are not UTF-8
                          redirect   an endless 307 redirect loop
                          html500    HTTP 500 with an HTML error page
                          html403    HTTP 403 with an HTML page, as a proxy
                                     or web firewall in front of a service
                                     sends it

For harnesses:
  --log-requests FILE   append one line per call of the desktop interface to
                        FILE (created with mode 0600), written when the call
                        arrives:
                          <CLOCK_MONOTONIC ns> <METHOD> action=A op=O source=S
                        with the parameters' values (empty when absent),
                        bytes outside printable ASCII and '%' as %XX. Nothing
                        else of a request is written: no header, no token,
                        no pairing code, no form value.
)";
}

}  // namespace tw::demo
