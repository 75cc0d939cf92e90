#!/usr/bin/env bash
# scripts/run's checks of an attached Kinect, run as users run them
# (scripts/run --check stops after them): on a stand-in tree for /
# (CORVALIS_RUN_ROOT: its sysfs, /dev, udev rules folder and firmware folders)
# with stand-ins for lsusb, sudo and udevadm on PATH. One case a row of the
# table below; each compares scripts/run's whole output, the rule it installed
# and the udevadm calls it made. A case with an answer runs on a terminal (a
# pseudo-terminal of script(1)). As root, the cases run as nobody: root may
# read and write any device node, so the access check could not fail for it.
#
#   run_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"

# The stand-ins. lsusb lists a bus without a Kinect unless told otherwise;
# sudo logs and runs its command as the user; udevadm logs its arguments, one
# in brackets each, and on "trigger" makes the device node the user's, as
# udev's rule would, or fails a reload, as without udevd.
cat >"$work/bin/lsusb" <<'EOF'
#!/bin/sh
printf '%s\n' "${STANDIN_LSUSB:-Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub}"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
echo "sudo $1" >>"$STANDIN_LOG"
exec "$@"
EOF
cat >"$work/bin/udevadm" <<'EOF'
#!/usr/bin/env bash
{ printf 'udevadm'; printf ' [%s]' "$@"; echo; } >>"$STANDIN_LOG"
case "$1:$STANDIN_UDEV" in
  control:fails) echo "Failed to send reload request: No such file or directory" >&2; exit 1 ;;
  trigger:grants) chmod 0666 "$STANDIN_NODE" ;;
esac
EOF
chmod 755 "$work/bin/"*
# A PATH without sudo, even where the system has one: the programs scripts/run
# calls, and the stand-ins but sudo.
mkdir "$work/bin-without-sudo"
for p in bash env dirname head sed grep id stat readlink script setpriv; do ln -s "$(command -v "$p")" "$work/bin-without-sudo/"; done
ln -s "$work/bin/lsusb" "$work/bin/udevadm" "$work/bin-without-sudo/"

# As root: nobody, on a copy of the script and its rule (the source tree may
# lie where nobody cannot reach, as under /root).
run_as=()
copy="$src"
if [ "$(id -u)" -eq 0 ]; then
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  copy="$work/tree"
  mkdir -p "$copy/scripts" "$copy/packaging"
  cp "$src/scripts/run" "$copy/scripts/"
  cp "$src/packaging/61-corvalis-kinect.rules" "$copy/packaging/"
  chmod -R a+rX "$copy"
fi

# device DIR VENDOR PRODUCT BCD BUSNUM DEVNUM: a USB device in the stand-in sysfs.
device() {
  local d="$root/sys/bus/usb/devices/$1"
  mkdir -p "$d"
  echo "$2" >"$d/idVendor"
  echo "$3" >"$d/idProduct"
  echo "$4" >"$d/bcdDevice"
  echo "$5" >"$d/busnum"
  echo "$6" >"$d/devnum"
}

# make_tree WORD...: the stand-in tree of a case. Words: the Kinect (1414,
# 1473, k4w; none; lsusb: one lsusb lists that sysfs has not), its camera's
# device node (rw: the user's; locked: mode 0, anyone's but root's), gspca
# (the kernel's driver on the camera), rule (the Debian package's udev rule in
# its place), fwN=SIZE or fwN=folder (audios.bin of
# that size, or a folder of that name, in the program's Nth firmware place),
# oddname (the camera's sysfs folder named like a command),
# oddnumber (a device number that is no number), nosudo (no sudo on PATH). Sets camera (the camera's
# sysfs path), node and kinect_devices (those udev is to be handed).
make_tree() {
  local word model=none camera_name="1-1.2" devnum=4 bcd=010f
  mkdir -p "$root/sys/bus/usb/devices" "$root/dev/bus/usb/001" "$root/etc/udev/rules.d" "$home"
  device usb1 1d6b 0002 0602 1 1
  device 1-2 045e 0040 0300 1 6  # a Microsoft mouse: no Kinect
  for word in "$@"; do
    case "$word" in
      oddname) camera_name="1-1.2 \$(touch pwned)" ;;
      oddnumber) devnum="4; touch pwned" ;;
      1414 | 1473 | k4w | lsusb | none) model=$word ;;
    esac
  done
  camera="$root/sys/bus/usb/devices/$camera_name"
  node="$root/dev/bus/usb/001/004"
  kinect_devices=()
  case "$model" in
    1414)
      device 1-1 0409 005a 0100 1 2
      device 1-1.1 045e 02b0 0105 1 3
      device "$camera_name" 045e 02ae 010b 1 "$devnum"
      device 1-1.3 045e 02ad 0100 1 5
      kinect_devices=("$root/sys/bus/usb/devices/1-1.1" "$camera" "$root/sys/bus/usb/devices/1-1.3")
      ;;
    1473 | k4w)
      device 1-1 045e 02c2 0100 1 2
      if [ "$model" = k4w ]; then
        device 1-1.1 045e 02be 0100 1 3
        device "$camera_name" 045e 02bf "$bcd" 1 "$devnum"
      else
        device 1-1.1 045e 02ad 0100 1 3
        device "$camera_name" 045e 02ae "$bcd" 1 "$devnum"
      fi
      kinect_devices=("$root/sys/bus/usb/devices/1-1" "$root/sys/bus/usb/devices/1-1.1" "$camera")
      ;;
  esac
  [ "$model" = none ] || [ "$model" = lsusb ] || mkdir "$camera/$camera_name:1.0"
  for word in "$@"; do
    case "$word" in
      rw) : >"$node"; chmod 0666 "$node" ;;
      locked) : >"$node"; chmod 0 "$node" ;;
      rule)
        mkdir -p "$root/usr/lib/udev/rules.d"
        cp "$src/packaging/61-corvalis-kinect.rules" "$root/usr/lib/udev/rules.d/"
        ;;
      gspca)
        mkdir -p "$root/sys/bus/usb/drivers/gspca_kinect"
        ln -s "$root/sys/bus/usb/drivers/gspca_kinect" "$camera/$camera_name:1.0/driver"
        ;;
      fw*=*)
        local place="${firmware_places[${word:2:1}]}"
        mkdir -p "$place"
        if [ "${word#*=}" = folder ]; then mkdir "$place/audios.bin"; else truncate -s "${word#*=}" "$place/audios.bin"; fi
        ;;
    esac
  done
  if [ -n "${run_as[*]}" ]; then chown -R nobody:nogroup "$case_dir"; fi
}

# What scripts/run says, by key (with "=" first: a line of another program's
# own, as it is); @ROOT@ stands for the stand-in root,
# @NODE@ for the camera's node, @HOME@ for HOME, @SRC@ for the source tree.
declare -A said=(
  [found-1414]="Kinect camera found: Kinect for Xbox 360, model 1414 (045e:02ae), device node @NODE@."
  [found-1473]="Kinect camera found: Kinect for Xbox 360, model 1473 (045e:02ae), device node @NODE@."
  [found-k4w]="Kinect camera found: Kinect for Windows (045e:02bf), device node @NODE@."
  [found-nonumber]="Kinect camera found: Kinect for Xbox 360, model 1473 (045e:02ae); sysfs gives no device number for it: its access is not checked."
  [ok]="nothing to fix on it."
  [locked]="you cannot read and write @NODE@, so the program cannot open the camera: no udev rule gives you the Kinect."
  [locked-with-rule]="you cannot read and write @NODE@, so the program cannot open the camera, though @ROOT@/usr/lib/udev/rules.d/61-corvalis-kinect.rules is there: plug the Kinect in again"
  [rule-fix]="to fix it: sudo install -m 0644 @SRC@/packaging/61-corvalis-kinect.rules @ROOT@/etc/udev/rules.d/ && sudo udevadm control --reload, then plug the Kinect in again."
  [rule-fix-as-root]="to fix it, as root: install -m 0644 @SRC@/packaging/61-corvalis-kinect.rules @ROOT@/etc/udev/rules.d/ && udevadm control --reload, then plug the Kinect in again."
  [prompt]="install 61-corvalis-kinect.rules into @ROOT@/etc/udev/rules.d and reload udev (with sudo)? [y/N] "
  [installed]="installed @ROOT@/etc/udev/rules.d/61-corvalis-kinect.rules and reloaded udev: @NODE@ is yours now."
  [still-locked]="installed @ROOT@/etc/udev/rules.d/61-corvalis-kinect.rules and reloaded udev, but @NODE@ is still not yours: plug the Kinect in again"
  [still-locked-2]="(from outside the seat, e.g. over ssh, also join group plugdev: sudo usermod -aG plugdev \"\$USER\", then log in again)."
  [udevadm-said]="=Failed to send reload request: No such file or directory"
  [no-udevd]="installed @ROOT@/etc/udev/rules.d/61-corvalis-kinect.rules, but udev did not take it up (udevadm: status 1): plug the Kinect in again."
  [gspca]="the kernel's gspca_kinect driver has the camera (as a webcam): the program takes it over while it runs, and a video program using that webcam loses it."
  [gspca-fix]="to keep the driver off the Kinect for good: echo \"blacklist gspca_kinect\" | sudo tee /etc/modprobe.d/kinect.conf, then plug the Kinect in again."
  [no-fw]="no audios.bin in @HOME@/.libfreenect, @ROOT@/usr/local/share/libfreenect or @ROOT@/usr/share/libfreenect: the light pen works, but the LED, the motor and the accelerometer stay dead."
  [no-fw-fix-1473]="to fix it, put the model 1473's audios.bin (474,624 bytes) in one of them (README: Audio firmware)."
  [no-fw-fix-k4w]="to fix it, put the Kinect for Windows' audios.bin (145,920 bytes) in one of them (README: Audio firmware)."
  [k4w-fw-on-1473]="@HOME@/.libfreenect/audios.bin is the Kinect for Windows' audio firmware, not the model 1473's: the LED, the motor and the accelerometer stay dead."
  [1473-fw-on-k4w]="@ROOT@/usr/share/libfreenect/audios.bin is the model 1473's audio firmware, not the Kinect for Windows': the LED, the motor and the accelerometer stay dead."
  [no-image]="@HOME@/.libfreenect/audios.bin (1000 bytes) is no audio firmware: the LED, the motor and the accelerometer stay dead."
  [place-fix-1473]="to fix it, put the model 1473's audios.bin (474,624 bytes) in its place: the program reads no other (README: Audio firmware)."
  [place-fix-k4w]="to fix it, put the Kinect for Windows' audios.bin (145,920 bytes) in its place: the program reads no other (README: Audio firmware)."
  [no-kinect]="no Kinect camera on the USB bus (045e:02ae or 045e:02bf): scripts/run would run the demo on the simulated Kinect."
  [lsusb-only]="lsusb lists a Kinect camera that @ROOT@/sys/bus/usb/devices does not: it is not checked."
  [done]="checked (--check): nothing built or started."
)

# The cases: name | tree (make_tree's words) | answer on a terminal (- for no
# terminal) | udev stand-in (grants, keeps, fails) | what scripts/run says
# (keys above) | whether the rule is installed and udev reloaded and
# triggered for the Kinect's devices (rule) or not (-).
cases='
no Kinect                     | none                          | -   | keeps  | no-kinect done                                                             | -
Kinect that only lsusb lists  | lsusb                         | -   | keeps  | lsusb-only done                                                            | -
1414, all in order            | 1414 rw                       | -   | keeps  | found-1414 ok done                                                         | -
1473, all in order            | 1473 rw fw1=474624            | -   | keeps  | found-1473 ok done                                                         | -
Kinect for Windows, in order  | k4w rw fw3=145920             | -   | keeps  | found-k4w ok done                                                          | -
locked, no terminal           | 1414 locked                   | -   | grants | found-1414 locked rule-fix done                                            | -
locked, answer no             | 1414 locked                   | n   | grants | found-1414 locked prompt rule-fix done                                     | -
locked, answer Enter          | k4w locked fw2=145920         | ""  | grants | found-k4w locked prompt rule-fix done                                      | -
locked, answer yes            | 1414 locked                   | y   | grants | found-1414 locked prompt installed done                                    | rule
locked, no sudo, answer yes   | 1414 locked nosudo            | y   | grants | found-1414 locked rule-fix-as-root done                                    | -
locked, yes, still locked     | 1473 locked fw1=474624        | yes | keeps  | found-1473 locked prompt still-locked still-locked-2 done                  | rule
locked, Debian package rule   | 1414 locked rule              | y   | grants | found-1414 locked-with-rule still-locked-2 done                            | -
locked, yes, no udevd         | 1414 locked                   | y   | fails  | found-1414 locked prompt udevadm-said no-udevd done                        | reload
gspca_kinect bound            | 1414 rw gspca                 | -   | keeps  | found-1414 gspca gspca-fix done                                            | -
1473 without audios.bin       | 1473 rw                       | -   | keeps  | found-1473 no-fw no-fw-fix-1473 done                                       | -
K4W without audios.bin        | k4w rw                        | -   | keeps  | found-k4w no-fw no-fw-fix-k4w done                                         | -
1473, K4W image first         | 1473 rw fw1=145920 fw2=474624 | -   | keeps  | found-1473 k4w-fw-on-1473 place-fix-1473 done                              | -
K4W, 1473 image               | k4w rw fw3=474624             | -   | keeps  | found-k4w 1473-fw-on-k4w place-fix-k4w done                                | -
1473, no image first          | 1473 rw fw1=1000 fw3=474624   | -   | keeps  | found-1473 no-image place-fix-1473 done                                    | -
1473, a folder passed over    | 1473 rw fw1=folder fw2=474624 | -   | keeps  | found-1473 ok done                                                         | -
all wrong at once, answer yes | k4w locked gspca              | y   | grants | found-k4w locked prompt installed gspca gspca-fix no-fw no-fw-fix-k4w done | rule
sysfs name like a command     | 1414 locked oddname           | y   | grants | found-1414 locked prompt installed done                                    | rule
device number like a command  | 1473 oddnumber fw1=474624     | -   | keeps  | found-nonumber ok done                                                     | -
'

trim() { local s="$1"; s="${s#"${s%%[![:space:]]*}"}"; printf '%s' "${s%"${s##*[![:space:]]}"}"; }

failures=0 count=0
while IFS='|' read -r name tree answer udev keys effect; do
  name="$(trim "$name")"
  [ -n "$name" ] || continue
  answer="$(trim "$answer")" udev="$(trim "$udev")" effect="$(trim "$effect")"
  [ "$answer" != '""' ] || answer=""
  count=$((count + 1))
  case_dir="$work/case$count"
  root="$case_dir/root"
  home="$case_dir/home"
  firmware_places=([1]="$home/.libfreenect" [2]="$root/usr/local/share/libfreenect" [3]="$root/usr/share/libfreenect")
  read -ra words <<<"$tree"
  mkdir -p "$case_dir"
  make_tree "${words[@]}"
  log="$case_dir/log"
  : >"$log"
  [ -z "${run_as[*]}" ] || chown nobody:nogroup "$log"
  lsusb_text=""
  [[ " $tree " != *" lsusb "* ]] || lsusb_text="Bus 001 Device 004: ID 045e:02ae Microsoft Corp. Xbox NUI Camera"
  path="$work/bin:$PATH"
  [[ " $tree " != *" nosudo "* ]] || path="$work/bin-without-sudo"
  vars=(CORVALIS_RUN_ROOT="$root" HOME="$home" PATH="$path" STANDIN_LOG="$log" STANDIN_UDEV="$udev"
    STANDIN_NODE="$node" STANDIN_LSUSB="${lsusb_text:-Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub}"
    SHELL=/bin/bash)
  status=0
  if [ "$answer" = - ]; then
    # A yes on standard input that is no terminal is no one's consent.
    out="$(cd "$case_dir" && echo y | env "${vars[@]}" "${run_as[@]}" "$copy/scripts/run" --check 2>&1)" || status=$?
  else
    # The pseudo-terminal echoes the answer (its own line, as the answer reaches
    # it before the prompt does) and ends lines in CR LF; the prompt has no
    # line end of its own.
    out="$(cd "$case_dir" && printf '%s\n' "$answer" |
      env "${vars[@]}" "${run_as[@]}" script -qec "$(printf '%q ' "$copy/scripts/run" --check)" /dev/null 2>&1)" ||
      status=$?
    out="$(tr -d '\r' <<<"$out" | sed 's/\[y\/N\] /&\n/' | grep -vxF -- "$answer" || true)"
    [ -n "$answer" ] || out="$(grep -v '^$' <<<"$out" || true)"
  fi

  expected=""
  for key in $keys; do
    text="${said[$key]}"
    text="${text//@NODE@/$node}" text="${text//@ROOT@/$root}" text="${text//@HOME@/$home}" text="${text//@SRC@/$copy}"
    if [ "${text:0:1}" = "=" ]; then expected+="${text:1}"$'\n'; else expected+="scripts/run: $text"$'\n'; fi
  done
  expected="${expected%$'\n'}"
  problems=()
  [ "$status" -eq 0 ] || problems+=("scripts/run --check ended with status $status")
  [ "$out" = "$expected" ] || problems+=("its output differs (expected, then got):"$'\n'"$expected"$'\n---\n'"$out")
  expected_log=""
  rule_file="$root/etc/udev/rules.d/61-corvalis-kinect.rules"
  # Not root (nobody, when the test runs as root), so through the stand-in sudo.
  case "$effect" in
    rule | reload)
      expected_log="sudo install"$'\n'"sudo udevadm"$'\n'"udevadm [control] [--reload]"
      if [ "$effect" = rule ]; then
        expected_log+=$'\n'"sudo udevadm"$'\n'"udevadm [trigger] [--action=change] [--settle] [--]$(printf ' [%s]' "${kinect_devices[@]}")"
      fi
      cmp -s "$rule_file" "$src/packaging/61-corvalis-kinect.rules" ||
        problems+=("the rule is not installed as $rule_file")
      ;;
    -) [ ! -e "$rule_file" ] || problems+=("a rule is installed without a yes") ;;
  esac
  got_log="$(cat "$log")"
  [ "$got_log" = "$expected_log" ] ||
    problems+=("the stand-ins were called otherwise (expected, then got):"$'\n'"$expected_log"$'\n---\n'"$got_log")
  [ -z "$(find "$work" -name pwned)" ] || problems+=("text from sysfs was run as a command")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAIL: $name"
    printf '  %s\n' "${problems[@]}"
  fi
done <<<"$cases"
echo "$((count - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
