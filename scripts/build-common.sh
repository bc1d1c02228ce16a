# Sourced by the build scripts. narvo_launcher: the CMake arguments that put a compiler
# cache (ccache) in front of the compilers when the machine has one and NARVO_CCACHE is not
# 0, and that take it out again otherwise.
if [ "${NARVO_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  narvo_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  narvo_launcher=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
