#!/bin/sh
# A stand-in for devcon in tests. Copied into a driver folder as devcon.exe; it reads what to do
# from the file "mode" beside it, writes its arguments (one per line) to "args" and its process
# id to "pid" there, and prints the lines the real tool prints for that outcome.
dir=$(dirname "$0")
: > "$dir/args"
for arg in "$@"; do printf '%s\n' "$arg" >> "$dir/args"; done
echo $$ > "$dir/pid"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  installed)
    echo "Device node created. Install is complete when drivers are installed..."
    printf 'Updating drivers for %s from %s.\n' "$4" "$3"
    echo "Drivers installed successfully."
    exit 0 ;;
  install-refused)
    echo "Device node created. Install is complete when drivers are installed..."
    printf 'Updating drivers for %s from %s.\n' "$4" "$3"
    echo "devcon.exe failed." >&2
    exit 1 ;;
  found)
    printf '%s\n' 'ROOT\DISPLAY\0000                                            : XoVirtualMonitor Device'
    echo "1 matching device(s) found."
    exit 0 ;;
  found-two)
    printf '%s\n' 'ROOT\DISPLAY\0000                                            : XoVirtualMonitor Device'
    printf '%s\n' 'ROOT\DISPLAY\0001                                            : XoVirtualMonitor Device'
    echo "2 matching device(s) found."
    exit 0 ;;
  found-after-nul)
    # A stray NUL byte must not hide what follows it.
    printf 'ROOT\\DISPLAY\\0000\000: XoVirtualMonitor Device\n1 matching device(s) found.\n'
    exit 0 ;;
  not-found)
    echo "No matching devices found."
    exit 0 ;;
  removed)
    printf '%s\n' 'ROOT\DISPLAY\0000                                            : Removed'
    echo "1 device(s) were removed."
    exit 0 ;;
  found-then-hang)
    # Reports, then never finishes: the caller must still count what was printed.
    echo "1 matching device(s) found."
    exec sleep 600 ;;
  hang)
    exec sleep 600 ;;
  *)
    echo "devcon.exe failed." >&2
    exit 2 ;;
esac
