#!/usr/bin/env bash
# Installs the build to a temporary prefix and runs the installed tools from there with nothing of the
# build tree on their library path: installed_tools_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$(realpath "$2")
prefix=$(realpath "$(mktemp -d)")
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
unset LD_LIBRARY_PATH
cd "$prefix"

for tool in devsim bk1; do
  # The platform library comes from the prefix, through the tool's own run path.
  libraries=$(ldd "bin/$tool")
  platform=$(realpath -m "$(awk '/libplatform\.so/ {print $3}' <<<"$libraries")")
  if [ "$platform" != "$prefix/lib/libplatform.so" ] || grep -qF "$build" <<<"$libraries"; then
    echo "installed $tool does not load its libraries from $prefix/lib only:" >&2
    echo "$libraries" >&2
    exit 1
  fi
  "bin/$tool" --help >/dev/null
done

bin/devsim new phone --seed 1 >/dev/null
test -f phone/device.json
bin/devsim ls phone '\' | grep -q 'My Documents'
# The idle-timer library on the new phone's card is the installed one.
cmp lib/vantrell2/Stelvan2.dll "phone/card/Program Files/Vantrell2/Stelvan2.dll"
# So is the backup tool, and it runs from there: on a model it refuses it ends after its message.
cmp lib/vantrell2/vantrell2 "phone/card/Program Files/Vantrell2/vantrell2.exe"
bin/devsim new refused --model MV310KA >/dev/null
bin/devsim run refused '\miniSDｶｰﾄﾞ\Program Files\Vantrell2\vantrell2.exe' >/dev/null
grep -q '本機種には対応しておりません。' refused/state/log.txt
# So is the post-restore program, which runs from the image on the installed platform library.
helper="phone/card/Program Files/Vantrell2/dovrik2.exe"
cmp lib/vantrell2/dovrik2 "$helper"
bin/devsim run phone '\miniSDｶｰﾄﾞ\Program Files\Vantrell2\dovrik2.exe' -N | grep -q 'exit code 0$'
platform=$(realpath -m "$(ldd "$helper" | awk '/libplatform\.so/ {print $3}')")
if [ "$platform" != "$prefix/lib/libplatform.so" ]; then
  echo "the installed dovrik2 does not load the platform library from $prefix/lib:" >&2
  ldd "$helper" >&2
  exit 1
fi
echo "installed_tools: devsim and bk1 run from $prefix on its own lib/"
