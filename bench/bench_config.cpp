// Loading and saving the settings file: a round trip is what every settings
// change costs (the save dominates: two fsyncs and a rename).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/config.h"

namespace {

// A private settings directory for the whole run, holding a paired config.
struct Home {
  Home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    tw::core::Config cfg;
    cfg.BaseURL = "https://svc.example/dashboard";
    cfg.Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    cfg.VoiceEnabled = true;
    cfg.VoiceCaptureID = 2;
    cfg.VoiceDeviceName = "USB Mikrofon <Studio> & Co";
    if (!tw::core::SaveConfig(cfg)) std::abort();
  }
  ~Home() { std::filesystem::remove_all(root); }
  std::string root;
};

Home& home() {
  static Home h;
  return h;
}

void BM_LoadConfig(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto loaded = tw::core::LoadConfig();
    if (loaded.error) state.SkipWithError(loaded.error->message.c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadConfig);

void BM_SaveConfig(benchmark::State& state) {
  home();
  auto cfg = tw::core::LoadConfig().config;
  for (auto _ : state) {
    if (!tw::core::SaveConfig(cfg)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveConfig)->UseRealTime();

void BM_LoadSaveRoundTrip(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto loaded = tw::core::LoadConfig();
    if (loaded.error || loaded.config.Token.empty()) state.SkipWithError("load failed");
    loaded.config.VoiceCaptureID += 1;
    if (!tw::core::SaveConfig(loaded.config)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_LoadSaveRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
