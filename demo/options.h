#pragma once
// Command line of the demo service.
#include <map>
#include <set>
#include <string>

#include "core/error.h"
#include "faults.h"

namespace tw::demo {

struct Options {
  int port = 0;                              // 0: the system picks a free port
  std::string dataPath;                      // dashboard description
  std::string pairingCode;                   // empty: random per start
  std::string token;                         // empty: random per start
  std::map<std::string, int> sectionDelays;  // section id -> milliseconds
  std::map<std::string, int> opDelays;       // execute operation -> milliseconds
  std::set<std::string> failSections;        // sections answered with HTTP 500
  bool failSession = false;                  // session answered with HTTP 401
  int forgetSessionsEvery = 0;               // seconds; 0: sessions are kept
  Faults faults;                             // --fault TARGET=KIND
  std::string logRequests;                   // request log file; empty: none
  bool help = false;
};

// Reads argv; the environment variables TW_DEMO_PAIRING_CODE and
// TW_DEMO_TOKEN preset the code and token when the flags are absent.
Result<Options> ParseOptions(int argc, char** argv);

std::string HelpText();

}  // namespace tw::demo
