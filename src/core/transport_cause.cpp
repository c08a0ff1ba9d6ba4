// TransportCause: libcurl's result of a failed transfer as the German cause the
// user reads.
#include "core/transport_cause.h"

#include <fmt/format.h>

namespace tw::core {
namespace {

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The status a proxy answered a CONNECT with, from libcurl's "CONNECT tunnel
// failed, response 403"; empty when the text is not that.
std::string tunnelStatus(std::string_view text) {
  constexpr std::string_view kTunnel = "CONNECT tunnel failed, response ";
  const auto at = text.find(kTunnel);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kTunnel.size());
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return std::string(rest.substr(0, digits));
}

}  // namespace

std::string TransportCause(CURLcode code, std::string_view curlText) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // libcurl does not say whether the port was closed or the host
      // unreachable; both leave the same thing to do.
      return "Verbindung abgelehnt oder Server nicht erreichbar";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Server nicht gefunden (Name nicht auflösbar)";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Proxy nicht gefunden (Name nicht auflösbar)";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung: keine Antwort vom Server";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "Zertifikat des Servers nicht vertrauenswürdig";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "TLS-Verbindung fehlgeschlagen";
    case CURLE_SSL_CACERT_BADFILE:
      return "Zertifikatsdatei der Stammzertifikate nicht lesbar";
    case CURLE_PROXY:
      return "Proxy hat die Verbindung abgelehnt";
    case CURLE_PARTIAL_FILE:
      return "Verbindung abgebrochen: Antwort unvollständig";
    case CURLE_GOT_NOTHING:
      return "Verbindung abgebrochen: keine Antwort vom Server";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // A proxy that refuses the tunnel arrives as a receive error.
      const std::string status = tunnelStatus(curlText);
      if (!status.empty())
        return fmt::format("Proxy hat die Verbindung abgelehnt (HTTP {})", status);
      return "Verbindung abgebrochen";
    }
    default:
      break;
  }
  std::string own = trimmed(curlText);
  return own.empty() ? std::string(curl_easy_strerror(code)) : own;
}

std::string TooManyRedirects(int limit) {
  return fmt::format("Zu viele Weiterleitungen: nach {} abgebrochen", limit);
}

}  // namespace tw::core
