#pragma once
// A client with the proxies and trusted roots the environment names now,
// for tests. The program has no such shortcut: it reads the environment
// once on the main thread at start and hands those values to every client.
#include <memory>
#include <string_view>

#include "core/client.h"

namespace tw::core {

inline std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string_view token) {
  return NewClient(baseURL, token, ReadNetworkEnvironment());
}

}  // namespace tw::core
