#!/usr/bin/env bash
# Headless Chromium loads pages from the real binary and reads the text it shows: a plain-text
# greeting (UTF-8, HTML-escaped characters shown literally) and a path that it follows through
# the 301 to its canonical form. Skips when Chromium is not installed.
# Usage: browser_test.sh BINARY
source "$(dirname "$0")/lib.sh"
command -v chromium >/dev/null 2>&1 || skip "Debian's chromium is not installed (install-clients could not install it)"
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's python3 is not installed (it reads the page text)"
enter_netns "$@"
begin_test
start_greeter "$1"

# Flags that keep the browser off the network and away from the desktop; a fresh profile each time.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$WORK/profile")
# Chromium refuses to run as root with its sandbox on.
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)

# shown URL: the text of the page body as the browser renders it.
shown() {
    timeout 60 chromium "${flags[@]}" --dump-dom "$1" 2>>"$WORK/chromium.log" >"$WORK/dom.html" ||
        fail "chromium failed on $1: $(tail -5 "$WORK/chromium.log")"
    "$python" -c '
import html.parser, sys
class Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.inBody = False; self.text = ""
    def handle_starttag(self, tag, attrs):
        self.inBody = self.inBody or tag == "body"
    def handle_data(self, data):
        if self.inBody: self.text += data
p = Text(); p.feed(open(sys.argv[1], encoding="utf-8").read()); print(p.text)' "$WORK/dom.html"
}

text="$(shown 'http://127.0.0.1:8080/hello%20browser/caf%C3%A9/%3Cb%3E')"
expect_eq "page text" 'Hello, "/hello browser/café/&lt;b&gt;"' "$text"
saw chromium "/hello%20browser/caf%C3%A9/%3Cb%3E shows: $text"

text="$(shown 'http://127.0.0.1:8080//x/./y')"
expect_eq "redirected page text" 'Hello, "/x/y"' "$text"
saw chromium "//x/./y (sent as //x/y, 301 to /x/y) shows: $text"
echo "PASS: chromium"
