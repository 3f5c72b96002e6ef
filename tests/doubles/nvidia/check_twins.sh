#!/bin/sh
# The native twins carry the file names and SONAMEs the kernels ask the loader for.
#   check_twins.sh READELF FILE SONAME [FILE SONAME]...
readelf=$1
shift
status=0
while [ $# -ge 2 ]; do
  file=$1 soname=$2
  shift 2
  [ "$(basename "$file")" = "$soname" ] || { echo "FAIL: $file is not named $soname"; status=1; }
  "$readelf" -d "$file" | grep -q "(SONAME).*\[$soname\]" || { echo "FAIL: $file lacks the SONAME $soname"; status=1; }
done
[ $status = 0 ] && echo "the twins are built with their SONAMEs"
exit $status
