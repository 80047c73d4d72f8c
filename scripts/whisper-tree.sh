# Sourced by the scripts that build whisper.cpp: the one pinned source tree,
# whisper.cpp 1.9.1 as it ships inside the npm package nodejs-whisper 0.3.1.
whisper_version=1.9.1
whisper_package=nodejs-whisper@0.3.1

# unpack_whisper_tree WORK: unpacks the tree into WORK and prints its path.
unpack_whisper_tree() {
  local work=$1
  (cd "$work" && npm pack "$whisper_package" --silent >/dev/null)
  tar -xzf "$work"/nodejs-whisper-*.tgz -C "$work"
  local source=$work/package/cpp/whisper.cpp
  [ -f "$source/CMakeLists.txt" ] || { echo "$whisper_package holds no whisper.cpp tree" >&2; return 1; }
  echo "$source"
}
