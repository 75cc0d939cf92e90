#!/usr/bin/env bash
# corvalis-record on the program over the emulated USB bus, read back with
# Wireshark's decoder (tshark):
#
#   record_test.sh BUILD_DIR roundtrip MODEL [SCENARIO OPTIONS...]
#       records the program for a few seconds on a MODEL Kinect (1414, 1473,
#       k4w) with the device options given (a fault), and checks what tshark
#       finds: the camera's device descriptor, its commands, isochronous
#       packets of the sizes on the wire; with `lose`, the lost packets.
#   record_test.sh BUILD_DIR replay MODEL [SCENARIO OPTIONS...]
#       records the program on a MODEL Kinect (with the fault given), replays
#       the capture under the program and records that too: libfreenect got
#       the same frames in both, packets lost included (capture_frames lists
#       them); --facts on
#       the recording contradicts nothing, and on a copy edited to carry
#       another depth packet size (and, on the newer models, another camera
#       serial) contradicts that.
#   record_test.sh BUILD_DIR ring MODEL
#       records the program while the four corners are stored and the pen
#       then held at a point, replays it with the same keys at the same
#       frames: the ring is where it was (a display of its own: the keys).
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
  [ -z "${pid:-}" ] || kill -INT "$pid" 2>/dev/null || true
  [ -z "${xvfb_pid:-}" ] || kill "$xvfb_pid" 2>/dev/null || true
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

replay)
  need_display
  model=$1
  shift
  case "$model" in
    1414) ;;
    1473) fake_firmware 474624 ;;
    k4w) fake_firmware 145920 ;;
    *) echo "unknown model $model"; exit 2 ;;
  esac
  frames_of() { "$build/tests/record/corvalis_capture_frames" "$1"; }
  scenario "$model" "$@"
  first="$work/first.pcap"
  record "$first" 3
  [ "$rc" -eq 0 ] || fail "recording: status $rc: $(cat "$work/record.err")"
  # The replay, on the host's clock as the recording was, somewhat longer
  # than the recording so that all of it plays.
  printf 'replay first.pcap\nclock host\n' >"$work/scenario.txt"
  again="$work/again.pcap"
  record "$again" 4
  [ "$rc" -eq 0 ] || fail "replay: status $rc: $(cat "$work/record.err")"
  grep -q 'connection opened' "$work/program.out" || fail "the replay opened no Kinect: $(cat "$work/program.out")"
  frames_of "$first" >"$work/first.frames" || fail "capture_frames on the recording"
  frames_of "$again" >"$work/again.frames" || fail "capture_frames on the replay"
  ir="$(grep -c '^81 ' "$work/first.frames" || true)"
  depth="$(grep -c '^82 ' "$work/first.frames" || true)"
  partial="$(awk '$4 > 0' "$work/first.frames" | wc -l)"
  [ "$ir" -gt 10 ] || fail "only $ir infrared frames recorded"
  cmp -s "$work/first.frames" "$work/again.frames" ||
    fail "the replay delivered other frames: $(diff "$work/first.frames" "$work/again.frames" | head -n 5)"
  echo "$model: the replay delivered the $ir infrared and $depth depth frames recorded ($partial with packets lost)"

  # --facts on the recording of the emulated bus: nothing contradicted.
  "$recorder" --facts "$first" >"$work/facts" 2>"$work/facts.err" || fail "--facts: $(cat "$work/facts.err")"
  echo "--facts on the $model recording:"
  cat "$work/facts"
  if grep -q ': contradicted' "$work/facts"; then
    fail "--facts contradicts the emulated bus: $(grep ': contradicted' "$work/facts")"
  fi
  tail -n1 "$work/facts" | grep -Eq '^[1-9][0-9]* confirmed, 0 contradicted, [0-9]+ not in capture$' ||
    fail "the counts: $(tail -n1 "$work/facts")"
  # A copy edited: one full depth packet made 1912 bytes (1900 of data) where
  # the next packet's slot leaves room, and the newer models' sixteen-zero
  # camera serial made a real-looking one.
  python3 - "$first" "$work/edited.pcap" "$model" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
at, edited = 24, False
while at + 16 <= len(data) and not edited:
    caplen = struct.unpack_from('<I', data, at + 8)[0]
    rec = at + 16
    kind, xfer, ep = data[rec + 8], data[rec + 9], data[rec + 10]
    ndesc = struct.unpack_from('<I', data, rec + 60)[0]
    if kind == ord('C') and xfer == 0 and ep == 0x82:
        for i in range(ndesc - 1):
            d = rec + 64 + 16 * i
            status, offset, length = struct.unpack_from('<iII', data, d)
            following = struct.unpack_from('<iII', data, d + 16)
            if status == 0 and length == 1760 and following[2] > 0 and following[1] >= offset + 1912:
                struct.pack_into('<I', data, d + 8, 1912)
                edited = True
                break
    at = rec + caplen
assert edited, 'no full depth packet to make larger'
if sys.argv[3] != '1414':
    zeros, other = '0000000000000000'.encode('utf-16-le'), 'C00362A04934047C'.encode('utf-16-le')
    assert zeros in data, 'no sixteen-zero serial in the capture'
    data = data.replace(zeros, other)
open(sys.argv[2], 'wb').write(data)
EOF
  "$recorder" --facts "$work/edited.pcap" >"$work/facts.edited" 2>&1 || fail "--facts on the edited copy: $(cat "$work/facts.edited")"
  expected="published::kOversizeDepthDataBytes: contradicted 1900"
  [ "$model" = 1414 ] || expected=$'published::kNewerCameraSerial: contradicted "C00362A04934047C"\n'"$expected"
  [ "$(grep ': contradicted' "$work/facts.edited" || true)" = "$expected" ] ||
    fail "on the edited copy: $(grep ': contradicted' "$work/facts.edited" || true), expected $expected"
  ;;

ring)
  # The ring where the recording had it: the program recorded while the four
  # corners are stored (the pen waits at each until its key took effect),
  # then the pen at A; replayed, with the same keys at the same frames.
  # On a display of its own, so that the keys reach this program alone.
  model=$1
  case "$model" in
    1414) ;;
    1473) fake_firmware 474624 ;;
    k4w) fake_firmware 145920 ;;
    *) echo "unknown model $model"; exit 2 ;;
  esac
  command -v Xvfb >/dev/null || skip "no Xvfb"
  # shellcheck source=scripts/lib/xvfb.sh
  . "$(dirname "$0")/../../scripts/lib/xvfb.sh"
  xvfb_start 1920x1080 || { fail "Xvfb did not start"; exit 1; }
  report="$work/report.txt"
  # until SECONDS COMMAND...: waits for the command to succeed.
  until_ok() {
    local limit=$(($1 * 10))
    shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
    return 1
  }
  frames() { grep -c '^frame ' "$report" 2>/dev/null || true; }
  at_least() { [ "$(frames)" -ge "$1" ]; }
  pen_frames() { [ "$(grep -c "^frame [0-9]* pen $1 $2\$" "$report" 2>/dev/null || true)" -ge "$3" ]; }
  # start OUT: the recorder on the program, in the background.
  start() {
    : >"$report"
    (cd "$work" && HOME="$work/home" KINECT_SIM_SCENARIO="$work/scenario.txt" KINECT_SIM_REPORT="$report" \
      LD_LIBRARY_PATH="$simusb" exec "$recorder" -o "$1" --seconds 120 -- "$program" >"$work/program.out" \
      2>"$work/record.err") &
    pid=$!
    window=""
    until_ok 60 sh -c "xdotool search --onlyvisible --class corvalis >'$work/window' 2>/dev/null" || true
    window="$(head -n1 "$work/window")"
    [ -n "$window" ] || fail "the program showed no window: $(cat "$work/program.out")"
  }
  press() { xdotool windowfocus --sync "$window" 2>/dev/null || true; xdotool key "$1"; }
  # shot FILE: the ring's centre in the window, from its white pixels above
  # the read-outs.
  shot() {
    import -display "$DISPLAY" -window "$window" -depth 8 "ppm:$work/shot.ppm"
    python3 - "$work/shot.ppm" >"$1" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
fields, at = [], 0
while len(fields) < 4:
    while data[at:at + 1].isspace(): at += 1
    end = at
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[at:end]); at = end
w, h = int(fields[1]), int(fields[2]); pixels = data[at + 1:]
xs, ys = [], []
for y in range(min(h, 800)):
    row = pixels[3 * w * y:3 * w * (y + 1)]
    for x in range(w):
        if row[3 * x:3 * x + 3] == b'\xff\xff\xff': xs.append(x); ys.append(y)
print(f"{(min(xs) + max(xs) + 1) // 2} {(min(ys) + max(ys) + 1) // 2}" if xs else "none")
EOF
  }
  stop() { kill -INT "$pid" 2>/dev/null || true; wait "$pid" || true; }

  printf 'clock host\nmodel %s\ndevice A00000000000000A\npen 160 123\nwait tl\npen 480 123\nwait tr\npen 480 363\nwait br\npen 160 363\nwait bl\npen 198 191\nhold 1000\n' \
    "$model" >"$work/scenario.txt"
  start "$work/first.pcap"
  : >"$work/presses"
  for corner in "160 123 q tl" "480 123 e tr" "480 363 c br" "160 363 z bl"; do
    read -r x y key gate <<<"$corner"
    until_ok 60 pen_frames "$x" "$y" 10 || fail "the pen never reached $x $y"
    echo "$(frames) $key" >>"$work/presses"
    press "$key"
    # Long enough at the corner that the key acted on its frames, replayed too.
    until_ok 60 pen_frames "$x" "$y" 40 || fail "the pen left $x $y"
    touch "$work/$gate"
  done
  until_ok 60 pen_frames 198 191 30 || fail "the pen never reached A"
  shotAt="$(frames)"
  shot "$work/first.ring"
  stop

  printf 'replay first.pcap\nclock host\n' >"$work/scenario.txt"
  start "$work/again.pcap"
  while read -r at key; do
    until_ok 60 at_least $((at + 5)) || fail "the replay stopped before frame $((at + 5))"
    press "$key"
  done <"$work/presses"
  until_ok 60 at_least "$shotAt" || fail "the replay stopped before frame $shotAt"
  sleep 0.5
  shot "$work/again.ring"
  stop
  echo "$model: the ring at $(cat "$work/first.ring") when recorded, at $(cat "$work/again.ring") replayed"
  [ "$(cat "$work/first.ring")" = "188 253" ] || fail "the recording's ring is not at A's place (188 253)"
  [ "$(cat "$work/again.ring")" = "$(cat "$work/first.ring")" ] || fail "the replay's ring is elsewhere"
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
  # shellcheck disable=SC2016 # '$HOME' is to reach the program unexpanded
  (cd "$work" && "$recorder" -o "$work/args.pcap" -- sh -c 'printf "%s\n" "$@" >"$0"' "$work/args" '$HOME' 'a;b' '' >/dev/null 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "sh -c as the program: status $rc"
  # shellcheck disable=SC2016 # as above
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
