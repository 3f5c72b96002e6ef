#!/bin/bash
# junit_counts.sh READER CMAKE CTEST WORK: a small project with one test of every outcome,
# run by the real ctest, must read as ctest's own summary counts it; so must the form
# scripts/fuzz.sh writes; a file cut short must be refused.
set -euo pipefail
reader=$1 cmake=$2 ctest=$3 work=${4:?junit_counts: no work folder named}
rm -rf "$work"
mkdir -p "$work/project"
status=0

cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(outcomes NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME crashes COMMAND sh -c "kill -SEGV $$")
add_test(NAME times_out COMMAND sleep 10)
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
add_test(NAME missing_program COMMAND /nonexistent/program)
add_test(NAME missing_file COMMAND true)
set_tests_properties(missing_file PROPERTIES REQUIRED_FILES /nonexistent/file)
add_test(NAME skips_by_code COMMAND sh -c "exit 77")
set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_by_output COMMAND echo "nothing to do here")
set_tests_properties(skips_by_output PROPERTIES SKIP_REGULAR_EXPRESSION "nothing to do")
add_test(NAME disabled COMMAND false)
set_tests_properties(disabled PROPERTIES DISABLED ON)
CMAKE
"$cmake" -S "$work/project" -B "$work/build" >/dev/null
(cd "$work/build" && "$ctest" --output-junit "$work/ctest.xml" >/dev/null 2>&1) || true

cat >"$work/fuzz.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="fuzz" tests="2">
	<testcase name="fuzz_a" classname="fuzz" time="20" status="run"/>
	<testcase name="fuzz_b" classname="fuzz" time="20" status="fail"><failure message="found a fault"/></testcase>
</testsuite>
XML

# file | expected output
cases=(
  "ctest.xml|1 5 3
fails
crashes
times_out
missing_program (not run: Unable to find executable)
missing_file (not run: Required Files Missing)"
  "fuzz.xml|1 1 0
fuzz_b"
)
for c in "${cases[@]}"; do
  file=${c%%|*}
  expected=${c#*|}
  actual=$(python3 "$reader" "$work/$file") || actual="(failed with status $?)"
  if [ "$actual" != "$expected" ]; then
    echo "FAIL $file: expected"
    echo "$expected"
    echo "got"
    echo "$actual"
    status=1
  fi
done

head -c 300 "$work/ctest.xml" >"$work/cut.xml"
if python3 "$reader" "$work/cut.xml" >/dev/null 2>&1; then
  echo "FAIL a file cut short was read"
  status=1
fi
exit $status
