#!/bin/sh
# The tests outside tests/support ask the preprocessor nothing about the platform: those
# differences live in support/os.h and its two implementations, chosen by the build. The
# libavcodec stand-in (doubles/lavc53) is a library of its own, as FFmpeg's are, and keeps
# its platform's branches inside, where the real library has them.
#   check_platform_free.sh TESTS_DIR
tests=${1:?usage: check_platform_free.sh TESTS_DIR}
pattern='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*(_WIN32|_WIN64|__MINGW32__|_MSC_VER|__linux__|__unix__|__APPLE__|__i386__|__x86_64__)'
found=$(grep -rnE "$pattern" "$tests" --include='*.c' --include='*.cpp' --include='*.h' | grep -v -e "^$tests/support/" -e "^$tests/doubles/lavc53/")
if [ -n "$found" ]; then
  echo "platform conditionals outside $tests/support (move them behind support/os.h):"
  echo "$found"
  exit 1
fi
echo "no platform conditionals outside $tests/support"
