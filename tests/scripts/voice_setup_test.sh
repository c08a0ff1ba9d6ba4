#!/usr/bin/env bash
# Checks scripts/voice-setup with small fixtures made here: it refuses a
# tampered npm tarball, an unknown or mismatching source tarball and a model
# with the wrong checksum without unpacking, building or installing anything;
# and it installs a (tiny, fake) whisper.cpp tree so that the program runs from
# its folder alone, and does nothing expensive when run again.
# No network and no real whisper.cpp build: the fixture project builds in seconds.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
setup="${TW_SOURCE_DIR:-$here/../..}/scripts/voice-setup"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

failures=0
pass() { printf 'ok    %s\n' "$1"; }
fail() {
  printf 'FAIL  %s\n' "$1"
  shift
  printf '      %s\n' "$@"
  failures=$((failures + 1))
}

# --- fixtures ------------------------------------------------------------------------------------

head -c 4096 /dev/urandom >"$work/model.bin"
model_sha1="$(sha1sum "$work/model.bin" | cut -d' ' -f1)"
printf 'not the model' >"$work/wrong-model.bin"

# A whisper.cpp-shaped tree: a shared library and a whisper-stream that uses it,
# both put into bin/ like whisper.cpp's own build does.
tree="$work/whisper.cpp"
mkdir -p "$tree/examples/stream"
cat >"$tree/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(fake_whisper C CXX)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_library(whisper SHARED whisper.c)
set_target_properties(whisper PROPERTIES VERSION 1.0.0 SOVERSION 1)
add_executable(whisper-stream examples/stream/stream.cpp)
target_link_libraries(whisper-stream PRIVATE whisper)
EOF
printf 'const char *fake_whisper_version(void) { return "fake-1"; }\n' >"$tree/whisper.c"
cat >"$tree/examples/stream/stream.cpp" <<'EOF'
#include <cstdio>
extern "C" const char *fake_whisper_version(void);
int main() { std::printf("%s\n", fake_whisper_version()); return 0; }
EOF
tar -czf "$work/fake-src.tar.gz" -C "$work" whisper.cpp
fake_sha256="$(sha256sum "$work/fake-src.tar.gz" | cut -d' ' -f1)"

# A stand-in npm whose "nodejs-whisper" tarball is not the published one. Its
# CMakeLists would leave a marker if anything ever configured it.
mkdir -p "$work/evil/package/cpp/whisper.cpp/examples/stream"
cp "$tree/examples/stream/stream.cpp" "$work/evil/package/cpp/whisper.cpp/examples/stream/"
cp "$tree/whisper.c" "$work/evil/package/cpp/whisper.cpp/"
{
  printf 'file(WRITE %s/CONFIGURED "tampered tree was configured")\n' "$work"
  cat "$tree/CMakeLists.txt"
} >"$work/evil/package/cpp/whisper.cpp/CMakeLists.txt"
tar -czf "$work/evil.tgz" -C "$work/evil" package
cat >"$work/fake-npm" <<EOF
#!/bin/sh
cp "$work/evil.tgz" ./nodejs-whisper-0.3.1.tgz
echo nodejs-whisper-0.3.1.tgz
EOF
chmod +x "$work/fake-npm"

# Runs voice-setup with a fresh destination and cache; output in $out, status in $status.
run_setup() {
  local name="$1"
  shift
  dest="$work/$name/dest"
  cache="$work/$name/cache"
  rm -f -- "$work/CONFIGURED"
  out="$(TIDEWHISTLE_NPM="$work/fake-npm" "$setup" --dest "$dest" --cache "$cache" --jobs 2 "$@" 2>&1)"
  status=$?
}

# Nothing may have been unpacked, configured or installed, and no staging
# folder may be left behind.
nothing_done() {
  local leftovers
  leftovers="$(
    find "$dest" -mindepth 1 2>/dev/null
    find "$cache/src" "$cache/build" "$cache/downloads" -mindepth 1 -maxdepth 1 2>/dev/null
  )"
  [[ -z "$leftovers" && ! -e "$work/CONFIGURED" ]] || {
    echo "left behind: ${leftovers:-} $([[ -e "$work/CONFIGURED" ]] && echo CONFIGURED)"
    return 1
  }
}

# --- refusals ------------------------------------------------------------------------------------
# name | expected message | arguments
refusals=(
  "tampered npm tarball|Tarball von nodejs-whisper@0.3.1 hat die falsche Prüfsumme|--model $work/model.bin --model-sha1 $model_sha1"
  "unknown source tarball|ungeprüft weder entpackt noch gebaut|--source $work/evil.tgz --model $work/model.bin --model-sha1 $model_sha1"
  "source tarball, wrong sha256|Tarball hat die falsche Prüfsumme|--source $work/evil.tgz --source-sha256 $fake_sha256 --model $work/model.bin --model-sha1 $model_sha1"
  "model, published checksum|Modelldatei hat die falsche Prüfsumme|--source $tree --model $work/model.bin"
  "model, named checksum|Modelldatei hat die falsche Prüfsumme|--source $tree --model $work/wrong-model.bin --model-sha1 $model_sha1"
  "downloaded model|heruntergeladene Modell hat die falsche Prüfsumme|--source $tree"
)
i=0
for row in "${refusals[@]}"; do
  IFS='|' read -r name message args <<<"$row"
  i=$((i + 1))
  # shellcheck disable=SC2086 # the argument column is split on purpose
  TIDEWHISTLE_MODEL_URL="file://$work/wrong-model.bin" run_setup "refuse$i" $args
  if ((status == 0)); then
    fail "refuses: $name" "exit status 0" "$out"
  elif [[ "$out" != *"$message"* ]]; then
    fail "refuses: $name" "message missing: $message" "$out"
  elif ! why="$(nothing_done)"; then
    fail "refuses: $name" "$why"
  else
    pass "refuses: $name"
  fi
done

# --- install and idempotence ---------------------------------------------------------------------

run_setup install --source "$work/fake-src.tar.gz" --source-sha256 "$fake_sha256" \
  --model "$work/model.bin" --model-sha1 "$model_sha1"
if ((status != 0)); then
  fail "installs from a checked tarball" "$out"
else
  problems=()
  [[ -x "$dest/whisper-stream" ]] || problems+=("no whisper-stream")
  [[ -f "$dest/libwhisper.so.1" ]] || problems+=("no libwhisper.so.1")
  cmp -s "$dest/ggml-tiny.bin" "$work/model.bin" || problems+=("model not installed")
  runpath="$(readelf -d "$dest/whisper-stream" | grep -E 'R(UN)?PATH' || true)"
  # shellcheck disable=SC2016 # the literal $ORIGIN
  [[ "$runpath" == *'[$ORIGIN]'* ]] || problems+=("rpath is not \$ORIGIN: $runpath")
  # Moved elsewhere, it still finds its library beside itself.
  cp -a "$dest" "$work/moved"
  ran="$(env -u LD_LIBRARY_PATH "$work/moved/whisper-stream" 2>&1)" || problems+=("does not run: $ran")
  [[ "$ran" == fake-1 ]] || problems+=("unexpected output: $ran")
  [[ -z "$(find "$dest" -name '.voice-setup.*')" ]] || problems+=("staging folder left behind")
  if ((${#problems[@]})); then fail "installs from a checked tarball" "${problems[@]}" "$out"; else pass "installs from a checked tarball"; fi

  before="$(stat -c '%Y %i' "$dest/whisper-stream" "$dest/ggml-tiny.bin")"
  out2="$("$setup" --dest "$dest" --cache "$cache" --source "$work/fake-src.tar.gz" --source-sha256 "$fake_sha256" \
    --model "$work/model.bin" --model-sha1 "$model_sha1" 2>&1)" || fail "second run succeeds" "$out2"
  after="$(stat -c '%Y %i' "$dest/whisper-stream" "$dest/ggml-tiny.bin")"
  if [[ "$out2" == *"bereits aus diesen Quellen gebaut"* && "$out2" != *"Konfiguriere"* &&
    "$out2" != *"Baue mit"* && "$before" == "$after" ]]; then
    pass "second run builds and replaces nothing"
  else
    fail "second run builds and replaces nothing" "before: $before" "after:  $after" "$out2"
  fi

  # A damaged installation is noticed and repaired from the cached build.
  printf 'damaged' >"$dest/whisper-stream"
  out3="$("$setup" --dest "$dest" --cache "$cache" --source "$work/fake-src.tar.gz" --source-sha256 "$fake_sha256" \
    --model "$work/model.bin" --model-sha1 "$model_sha1" 2>&1)" || fail "repairs a damaged install" "$out3"
  ran="$(env -u LD_LIBRARY_PATH "$dest/whisper-stream" 2>&1)"
  if [[ "$ran" == fake-1 && "$out3" != *"Konfiguriere"* ]]; then
    pass "repairs a damaged install without reconfiguring"
  else
    fail "repairs a damaged install without reconfiguring" "ran: $ran" "$out3"
  fi
fi

run_setup dirsource --source "$tree" --model "$work/model.bin" --model-sha1 "$model_sha1"
if ((status == 0)) && [[ "$(env -u LD_LIBRARY_PATH "$dest/whisper-stream" 2>&1)" == fake-1 ]]; then
  pass "installs from a source folder"
else
  fail "installs from a source folder" "$out"
fi

# --- installed program: where it installs by default -------------------------------------------
# The package layout: the script beside the program in lib/tidewhistle, reached
# through bin/tidewhistle-voice-setup. A folder the user can write gets voice/
# beside the program; a folder the user cannot write (the package's own) is
# left alone and the user's data folder is used, where the program looks too.
inst="$work/inst"
mkdir -p "$inst/lib/tidewhistle" "$inst/bin" "$inst/home"
cp -- "$setup" "$inst/lib/tidewhistle/voice-setup"
printf '#!/bin/sh\n' >"$inst/lib/tidewhistle/tidewhistle"
chmod 755 "$inst/lib/tidewhistle/tidewhistle"
ln -s ../lib/tidewhistle/voice-setup "$inst/bin/tidewhistle-voice-setup"
inst_args=(--source "$work/fake-src.tar.gz" --source-sha256 "$fake_sha256" --model "$work/model.bin"
  --model-sha1 "$model_sha1" --jobs 2)

out="$(HOME="$inst/home" XDG_DATA_HOME="" "$inst/bin/tidewhistle-voice-setup" --cache "$work/inst-cache1" \
  "${inst_args[@]}" 2>&1)"
if [[ -x "$inst/lib/tidewhistle/voice/whisper-stream" && ! -e "$inst/home/.local" ]]; then
  pass "installed: writable program folder gets voice/ beside the program"
else
  fail "installed: writable program folder gets voice/ beside the program" "$out"
fi

rm -rf -- "$inst/lib/tidewhistle/voice"
chmod 555 "$inst/lib/tidewhistle"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  # root may write anywhere; a plain user may not write the package's folder.
  chmod 755 "$work"
  chown -R nobody: "$inst/home"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
out="$("${as_user[@]}" env HOME="$inst/home" XDG_DATA_HOME="$inst/home/data" \
  "$inst/bin/tidewhistle-voice-setup" --cache "$inst/home/cache" "${inst_args[@]}" 2>&1)"
if [[ -x "$inst/home/data/tidewhistle-desktop/voice/whisper-stream" &&
  -f "$inst/home/data/tidewhistle-desktop/voice/ggml-tiny.bin" && ! -e "$inst/lib/tidewhistle/voice" ]]; then
  pass "installed: read-only program folder installs into XDG_DATA_HOME"
else
  fail "installed: read-only program folder installs into XDG_DATA_HOME" "$out"
fi
chmod 755 "$inst/lib/tidewhistle"

((failures == 0)) || {
  printf '%d check(s) failed\n' "$failures"
  exit 1
}
echo "all voice-setup checks passed"
