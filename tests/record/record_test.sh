#!/usr/bin/env bash
# corvalis-record on the program over the emulated USB bus, read back with
# Wireshark's decoder (tshark):
#
#   record_test.sh BUILD_DIR roundtrip MODEL [SCENARIO OPTIONS...]
#       records the program for a few seconds on a MODEL Kinect (1414, 1473,
#       k4w) with the device options given (a fault), and checks what tshark
#       finds: the camera's device descriptor, its commands, isochronous
#       packets of the sizes on the wire; with `lose`, the lost packets.
#   record_test.sh BUILD_DIR errors
#       an unwritable FILE, a program that cannot run: one line, status 1,
#       nothing run, an existing file left as it was.
#   record_test.sh BUILD_DIR sigint
#       SIGINT to the recorder mid-recording: it stops, the program quits as
#       it does on SIGINT, the file holds whole records.
#   record_test.sh BUILD_DIR stall
#       the recorder stopped for longer than its ring in memory holds.
#   record_test.sh BUILD_DIR full-disk
#       a 6 MB tmpfs fills up mid-recording (root only, skipped otherwise).
#
# Needs the display the program opens its window on (DISPLAY); exits 77
# (skipped) without one.
set -euo pipefail
build=$1 mode=$2
shift 2
recorder="$build/corvalis-record" program="$build/corvalis" simusb="$build/sim/usb"
work="$(mktemp -d)"
# A failure marks a file, so that one in a command substitution counts too.
fail() { echo "FAIL: $*" >&2; : >"$work/failed"; }
skip() { echo "SKIPPED: $*"; exit 77; }

mounted=""
cleanup() {
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# tshark_read FILE ARGS...: tshark on FILE. Its complaints (a record cut
# short, a filter it does not know) go to $work/tshark.err; a failure fails
# the test, so that a check cannot pass by tshark reading nothing.
tshark_read() {
  local rc=0
  tshark -n -r "$@" 2>>"$work/tshark.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "tshark -r $* ended with status $rc: $(grep -v '^Running as user' "$work/tshark.err" | tail -n3)"
}
# valid FILE: libpcap and Wireshark's decoder read every record to the end;
# prints the number of records.
valid() {
  : >"$work/tshark.err"
  local n complaints malformed
  n="$(tshark_read "$1" -T fields -e frame.number | tail -n1)"
  complaints="$(grep -v '^Running as user "root"' "$work/tshark.err" || true)"
  [ -z "$complaints" ] || { fail "tshark on $1: $complaints"; return 1; }
  malformed="$(tshark_read "$1" -Y '_ws.malformed || _ws.expert.severity >= error' | head -n3)"
  [ -z "$malformed" ] || { fail "tshark finds malformed records in $1: $malformed"; return 1; }
  echo "${n:-0}"
}

need_display() { [ -n "${DISPLAY:-}" ] || skip "no display (DISPLAY is not set)"; }

# scenario MODEL [OPTIONS...]: one Kinect on the host's clock (a busy
# machine loses no packet but those a fault drops), the pen in view.
scenario() {
  local model=$1
  shift
  printf 'clock host\nmodel %s\ndevice A00000000000000A %s\npen 320 240\nhold 1000\n' "$model" "$*" >"$work/scenario.txt"
}

# record OUT SECONDS [ARGS...]: the recorder on the program over the emulated
# bus; its standard error in $work/record.err, the program's output in
# $work/program.out. Sets rc.
record() {
  local out=$1 seconds=$2
  shift 2
  rc=0
  (cd "$work" && HOME="$work/home" KINECT_SIM_SCENARIO="$work/scenario.txt" LD_LIBRARY_PATH="$simusb" \
    "$recorder" -o "$out" --seconds "$seconds" "$@" -- "$program" >"$work/program.out" 2>"$work/record.err") || rc=$?
}

# record_started OUT SECONDS: the same in the background (pid), returning
# once it has recorded for one second (its progress line).
record_started() {
  (cd "$work" && KINECT_SIM_SCENARIO="$work/scenario.txt" KINECT_SIM_REPORT="$work/report.txt" \
    LD_LIBRARY_PATH="$simusb" \
    exec "$recorder" -o "$1" --seconds "$2" -- "$program" >"$work/program.out" 2>"$work/record.err") &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^corvalis-record: 1 s' "$work/record.err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
}

# A stand-in for the model's audio firmware (the size the program takes for
# it, a header the emulated bootloader starts), so the newer models' bulk
# transfers are in the recording too.
fake_firmware() {
  local size=$1
  mkdir -p "$work/home/.libfreenect"
  python3 - "$work/home/.libfreenect/audios.bin" "$size" <<'EOF'
import struct, sys
size = int(sys.argv[2])
image = bytearray((i * 7 + 3) & 0xff for i in range(size))
image[:24] = struct.pack('<6I', 0xCA77F00D, 0x00010002, 0x00030004, 0x00080000, size, 0x00080100)
open(sys.argv[1], 'wb').write(image)
EOF
}

# count FILE FILTER: records matching a display filter.
count() { tshark_read "$1" -Y "$2" -T fields -e frame.number | wc -l; }

case "$mode" in
roundtrip)
  need_display
  model=$1
  shift
  case "$model" in
    1414) camera=0x02ae ;;
    1473) camera=0x02ae; fake_firmware 474624 ;;
    k4w) camera=0x02bf; fake_firmware 145920 ;;
    *) echo "unknown model $model"; exit 2 ;;
  esac
  scenario "$model" "$@"
  cap="$work/capture.pcap"
  record "$cap" 3
  [ "$rc" -eq 0 ] || fail "corvalis-record ended with status $rc: $(cat "$work/record.err")"
  grep -Eq '^corvalis-record: [0-9]+ s, [0-9]+ frames, [0-9.]+ MB$' "$work/record.err" ||
    fail "no progress line (seconds, frames, MB): $(cat "$work/record.err")"
  last="$(tail -n1 "$work/record.err")"
  [[ "$last" =~ ^corvalis-record:\ .*/capture\.pcap:\ ([0-9]+)\ frames,\ ([0-9.]+)\ MB$ ]] ||
    fail "the last line is not the file's path and size: $last"
  frames=${BASH_REMATCH[1]:-0}
  records="$(valid "$cap")" || true
  bytes="$(stat -c %s "$cap")"
  echo "$model: $records records, $frames infrared frames, $bytes bytes in 3 s"
  grep -q 'connection opened' "$work/program.out" || fail "the program opened no Kinect: $(cat "$work/program.out")"

  # The link type, and the camera's device descriptor as its GET_DESCRIPTOR.
  capinfos -E "$cap" | grep -q 'USB packets with Linux header and padding' ||
    fail "not a usbmon capture: $(capinfos -E "$cap")"
  [ "$(count "$cap" "usb.bDescriptorType == 1 && usb.idVendor == 0x045e && usb.idProduct == $camera")" -gt 0 ] ||
    fail "no device descriptor 045e:${camera#0x}"
  # Its commands: vendor OUT requests carrying 'GM' and their 'RB' replies.
  [ "$(count "$cap" 'usb.transfer_type == 2 && usb.urb_type == 83 && usb.bmRequestType == 0x40 && usb.data_fragment[0:2] == 47:4d')" -ge 4 ] ||
    fail "fewer than four camera commands"
  [ "$(count "$cap" 'usb.transfer_type == 2 && usb.urb_type == 67 && usb.control.Response[0:2] == 52:42')" -ge 4 ] ||
    fail "fewer than four camera replies"
  # Isochronous packets as on the wire: video full 1920 (last of an infrared
  # frame 12 + 1168), depth full 1760 (last 12 + 1132).
  tshark_read "$cap" -Y 'usb.transfer_type == 0 && usb.urb_type == 67' -T fields -e usb.endpoint_address \
    -e usb.iso.iso_len | awk -F'\t' '{ n = split($2, l, ","); for (i = 1; i <= n; i++) print $1, l[i] }' |
    sort | uniq -c >"$work/sizes"
  for size in "0x81 1920" "0x81 1180" "0x82 1760" "0x82 1144"; do
    grep -q " $size\$" "$work/sizes" || fail "no isochronous packet of $size bytes: $(cat "$work/sizes")"
  done
  # Each packet's data is where its descriptor says: the video packets' 'RB' magic.
  [ "$(count "$cap" 'usb.transfer_type == 0 && usb.urb_type == 67 && usb.endpoint_address == 0x81 && usb.iso.data[0:2] == 52:42')" -gt 0 ] ||
    fail "no video packet starts with its magic"
  [ "$frames" -gt 10 ] || fail "only $frames infrared frames counted"
  if [ "$model" != 1414 ]; then
    [ "$(count "$cap" 'usb.transfer_type == 3 && usb.endpoint_address == 0x01 && usb.urb_type == 83')" -gt 0 ] ||
      fail "no bulk transfer to the audio device (its firmware)"
  fi
  case " $* " in
  *" lose "*)
    # Lost packets: completed with a protocol error (-EPROTO) and no data.
    tshark_read "$cap" -Y 'usb.transfer_type == 0 && usb.urb_type == 67' -T fields -e usb.iso.iso_status \
      -e usb.iso.iso_len | awk -F'\t' '{ n = split($1, s, ","); split($2, l, ",")
        for (i = 1; i <= n; i++) if (s[i] == -71) { lost++; if (l[i] != 0) full++ } }
        END { print lost + 0, full + 0 }' >"$work/lost"
    read -r lost full <"$work/lost"
    [ "$lost" -gt 0 ] || fail "no lost packet (-EPROTO) recorded"
    [ "$full" -eq 0 ] || fail "$full lost packets with data"
    echo "$lost lost packets"
    ;;
  esac
  ;;

errors)
  # Each case: arguments, the one line expected, whether the file may exist
  # after it. No program is started: `touch` would leave its mark.
  mkdir "$work/folder"
  mkfifo "$work/fifo"
  echo "kept" >"$work/existing.pcap"
  mark="$work/ran"
  while IFS='|' read -r what args line; do
    [ -n "$what" ] || continue
    rc=0
    # shellcheck disable=SC2086
    (cd "$work" && "$recorder" $args >"$work/out" 2>"$work/err") || rc=$?
    [ "$rc" -eq 1 ] || fail "$what: status $rc, expected 1"
    [ "$(cat "$work/err")" = "$line" ] || fail "$what: said '$(cat "$work/err")', expected '$line'"
    [ ! -s "$work/out" ] || fail "$what: wrote to standard output: $(cat "$work/out")"
    [ ! -e "$mark" ] || { fail "$what: the program ran"; rm -f "$mark"; }
  done <<EOF
a missing folder|-o $work/none/x.pcap -- touch $mark|corvalis-record: cannot write $work/none/x.pcap: No such file or directory
a folder|-o $work/folder -- touch $mark|corvalis-record: cannot write $work/folder: Is a directory
a FIFO nobody reads|-o $work/fifo -- touch $mark|corvalis-record: cannot write $work/fifo: not a regular file
a missing program|-o $work/new.pcap -- $work/no-such-program|corvalis-record: cannot run $work/no-such-program: No such file or directory
a program on no PATH folder|-o $work/new.pcap -- corvalis-no-such-program|corvalis-record: cannot run corvalis-no-such-program: No such file or directory
a file that is no program|-o $work/new.pcap -- $work/existing.pcap|corvalis-record: cannot run $work/existing.pcap: Permission denied
an existing file, a missing program|-o $work/existing.pcap -- $work/no-such-program|corvalis-record: cannot run $work/no-such-program: No such file or directory
no number of seconds|--seconds x -- touch $mark|corvalis-record: --seconds takes a number of seconds (up to 86400), not 'x'
EOF
  [ ! -e "$work/new.pcap" ] || fail "a program that cannot run left its file behind"
  [ "$(cat "$work/existing.pcap")" = kept ] || fail "a program that cannot run changed the existing file"
  # The program's name and arguments reach it as they are, through no shell.
  rc=0
  (cd "$work" && "$recorder" -o "$work/args.pcap" -- sh -c 'printf "%s\n" "$@" >"$0"' "$work/args" '$HOME' 'a;b' '' >/dev/null 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "sh -c as the program: status $rc"
  [ "$(cat "$work/args")" = "$(printf '%s\n' '$HOME' 'a;b' '')" ] || fail "the arguments changed on the way: $(cat "$work/args")"
  records="$(valid "$work/args.pcap")" || true
  [ "$records" = 0 ] || fail "a program without a Kinect left $records records"
  # A program that ends first ends the recording, with its own status; one
  # that the end of the time's SIGTERM ends has done as asked.
  while IFS='|' read -r what seconds code expected; do
    rc=0
    (cd "$work" && "$recorder" -o "$work/status.pcap" --seconds "$seconds" -- sh -c "$code" >/dev/null 2>&1) || rc=$?
    [ "$rc" -eq "$expected" ] || fail "$what: status $rc, expected $expected"
  done <<'EOF'
ends first with status 3|60|exit 3|3
killed by SIGKILL|60|kill -KILL $$|137
ended by SIGTERM at the end of the time|0.5|exec sleep 30|0
EOF
  ;;

sigint)
  need_display
  scenario 1414
  cap="$work/capture.pcap"
  rc=0
  record_started "$cap" 60
  kill -INT "$pid"
  wait "$pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "status $rc after SIGINT (the program's own is 0): $(cat "$work/record.err")"
  grep -q 'connection closed' "$work/program.out" || fail "the program did not close the Kinect: $(cat "$work/program.out")"
  tail -n1 "$work/record.err" | grep -Eq "^corvalis-record: .*capture\.pcap: [0-9]+ frames, [0-9.]+ MB \(stopped by a signal\)$" ||
    fail "the last line: $(tail -n1 "$work/record.err")"
  records="$(valid "$cap")" || true
  [ "${records:-0}" -gt 100 ] || fail "only ${records:-0} records before SIGINT"
  echo "SIGINT after 1 s: $records records"
  ;;

stall)
  # The recorder stopped (SIGSTOP) for longer than its ring holds: the
  # program's side stops recording and the program runs on; once the
  # recorder runs again it writes what the ring held, says so, and asks the
  # program to quit.
  need_display
  scenario 1414
  cap="$work/capture.pcap"
  rc=0
  record_started "$cap" 600
  kill -STOP "$pid"
  # Stopped until the camera has sent 100 more infrared frames, each with
  # its depth frame about 0.9 MB of records: more than the ring's 64 MB.
  # (The limit only ends a run that hangs.)
  frames() { grep -c '^frame ' "$work/report.txt" 2>/dev/null || true; }
  from="$(frames)"
  for _ in $(seq 1200); do
    [ "$(frames)" -lt $((from + 100)) ] || break
    sleep 0.1
  done
  kill -CONT "$pid"
  wait "$pid" || rc=$?
  [ "$rc" -eq 1 ] || fail "status $rc after the recorder fell behind, expected 1"
  grep -qx "corvalis-record: $cap: the disk does not keep up with the Kinect: recording stopped" "$work/record.err" ||
    fail "no line for the recorder falling behind: $(cat "$work/record.err")"
  grep -q 'connection closed' "$work/program.out" || fail "the program did not quit as it does: $(cat "$work/program.out")"
  records="$(valid "$cap")" || true
  size="$(stat -c %s "$cap")"
  [ "$size" -gt $((64 << 20)) ] || fail "only $size bytes: the ring's records were not written"
  echo "stalled for 100 frames after 1 s: $records whole records, $size bytes"
  ;;

full-disk)
  need_display
  [ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root"
  mkdir "$work/small"
  mount -t tmpfs -o size=6m tmpfs "$work/small" 2>"$work/mount.err" || skip "cannot mount a tmpfs here: $(cat "$work/mount.err")"
  mounted="$work/small"
  scenario 1414
  cap="$work/small/capture.pcap"
  record "$cap" 60
  [ "$rc" -eq 1 ] || fail "status $rc on a full disk, expected 1"
  grep -qx "corvalis-record: $cap: No space left on device: recording stopped" "$work/record.err" ||
    fail "no line for the full disk: $(cat "$work/record.err")"
  grep -q 'connection closed' "$work/program.out" || fail "the program did not quit as it does: $(cat "$work/program.out")"
  records="$(valid "$cap")" || true
  [ "${records:-0}" -gt 10 ] || fail "only ${records:-0} records on a 6 MB disk"
  echo "6 MB disk: $records whole records, $(stat -c %s "$cap") bytes"
  ;;

*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
[ ! -e "$work/failed" ]
