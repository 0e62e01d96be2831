#!/bin/sh
# Tests the stored macOS connectors: the two shell wrappers, run under dash and
# under bash, and the line ends and block structure of the two AppleScript
# engines. This machine has no osascript, Keynote or PowerPoint, so a stand-in
# osascript takes the engines' place: it records its arguments and prints a
# canned answer, or fails, or prints nothing, as a test asks.
#
# Usage: sh tests/scripts/macos_connectors_test.sh   (from any directory)

here=$(cd "$(dirname "$0")" && pwd) || exit 2
connectors=$(cd "$here/../../connectors" && pwd) || exit 2

passed=0
failed=0
pass() {
	passed=$((passed + 1))
	printf 'ok   %s\n' "$1"
}
fail() {
	failed=$((failed + 1))
	printf 'FAIL %s\n' "$1"
	shift
	for detail in "$@"; do printf '       %s\n' "$detail"; done
}

shells=
for shell in dash bash; do
	if command -v "$shell" >/dev/null 2>&1; then
		shells="$shells $shell"
	else
		fail "$shell is installed (every wrapper case runs under dash and bash)"
	fi
done

tab=$(printf '\t')
cr=$(printf '\r')

# The stored files are copied into a directory with a blank in its path, so
# that an unquoted path in a wrapper breaks the tests.
scratch=$(mktemp -d) || exit 2
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' HUP INT TERM
dir="$scratch/stored connectors"
bin="$scratch/fake bin"
elsewhere="$scratch/elsewhere"
mkdir "$dir" "$bin" "$elsewhere" || exit 2
for name in connector-osx-kn6.sh connector-osx-kn6.scpt connector-osx-ppt2011.sh connector-osx-ppt2011.scpt; do
	cp "$connectors/$name" "$dir/" || exit 2
done
# Decoy engines in the working directory: a wrapper must use the ones beside
# itself, never these.
printf 'decoy\n' >"$elsewhere/connector-osx-kn6.scpt"
printf 'decoy\n' >"$elsewhere/connector-osx-ppt2011.scpt"

input="$scratch/input"
out="$scratch/stdout"
err="$scratch/stderr"
log="$scratch/osascript log"
want="$scratch/want"

# Stand-in for osascript. Like the real one it refuses a script file that does
# not exist, prints the run's answer with a newline, and reads no standard
# input of its own accord. FAKE_MODE:
#   answer       print FAKE_ANSWER, or {"response": "answer N"} for the N-th run
#   drain        read all of standard input first, then answer
#   fail         print an execution error to standard error and exit 1
#   fail-answer  print the answer, then fail as above
#   silent       print nothing and exit 0
#   empty        print an empty line and exit 0 (a script that returned "")
cat >"$bin/osascript" <<'EOF'
#!/bin/sh
{
	printf 'run:\n'
	for argument in "$@"; do printf '[%s]\n' "$argument"; done
} >>"$FAKE_LOG"
if [ ! -f "$1" ]; then
	printf 'osascript: %s: No such file or directory\n' "$1" >&2
	exit 1
fi
runs=$(grep -c '^run:$' "$FAKE_LOG")
answer=${FAKE_ANSWER:-"{\"response\": \"answer $runs\"}"}
case ${FAKE_MODE:-answer} in
answer) printf '%s\n' "$answer" ;;
drain) cat >/dev/null; printf '%s\n' "$answer" ;;
fail) printf '%s\n' 'execution error: stand-in failure (-1)' >&2; exit 1 ;;
fail-answer) printf '%s\n' "$answer"; printf '%s\n' 'execution error: stand-in failure (-1)' >&2; exit 1 ;;
silent) ;;
empty) printf '\n' ;;
esac
EOF
chmod +x "$bin/osascript" || exit 2

if command -v timeout >/dev/null 2>&1; then
	limit="timeout 20"
else
	limit=
fi

# run_wrapper SHELL WRAPPER: runs the wrapper file WRAPPER (kn6 or ppt2011)
# from the working directory "elsewhere", by its full path, with the stand-in
# first on PATH, feeding it the file $input. Sets status; the wrapper's
# streams land in $out and $err, the stand-in's argument records in $log.
# The variables mode, answer and path_prefix steer the stand-in.
mode=answer
answer=
path_prefix=$bin
run_wrapper() {
	: >"$log"
	(
		cd "$elsewhere" &&
			PATH="$path_prefix:$PATH" FAKE_LOG="$log" FAKE_MODE="$mode" FAKE_ANSWER="$answer" \
				$limit "$1" "$dir/connector-osx-$2.sh" <"$input" >"$out" 2>"$err"
	)
	status=$?
}

# The argument records of all runs on one line: run:[arg][arg]run:[arg]...
flat_log() {
	tr -d '\n' <"$log"
}

# same_bytes FILE TEXT: true when FILE holds exactly TEXT.
same_bytes() {
	printf '%s' "$2" >"$want"
	cmp -s "$1" "$want"
}

debug_line="[DEBUG] Empty request received, exiting loop"
error_line="[ERROR] AppleScript execution failed"
nl='
'

# --- Command text and engine arguments --------------------------------------
# wrapper | request line | arguments after the engine's path, each in brackets
# The requests are served from a working directory that holds files, so that
# a word like * would show if a wrapper let the shell expand it.
sed "s/<TAB>/$tab/g" >"$scratch/table" <<'EOF'
kn6|{"command":"NEXT"}|[NEXT][NEXT]
kn6|{"command":"GOTO 5"}|[GOTO][5]
kn6|{"command":"GOTO 5 extra"}|[GOTO][5]
kn6|{"command":"GOTO  5"}|[GOTO][]
kn6|{"command": "PREV"}|[PREV][PREV]
kn6|{"command":     "GOTO 7"}|[GOTO][7]
kn6|{"command":<TAB> "STAT"}|[STAT][STAT]
kn6|   {"command":"NEXT"}   |[NEXT][NEXT]
kn6|STAT|[STAT][STAT]
kn6|GOTO 3|[GOTO][3]
kn6|{"command":"GOTO 9","command":"GOTO 2"}|[GOTO][2]
kn6|{"command":"NEXT","id":"command"}|[NEXT][NEXT]
kn6|{"command":"NEXT","id":"command":"x}|[NEXT][NEXT]
kn6|{"command":"NEXT|[{"command":"NEXT][{"command":"NEXT]
kn6|{"command":"EXIT"}|[EXIT][EXIT]
kn6|{"command":""}|[][]
kn6|{"command":"GOTO *"}|[GOTO][*]
kn6|{"command":"GOTO \t"}|[GOTO][\t]
ppt2011|{"command":"NEXT"}|[NEXT]
ppt2011|{"command":"GOTO 5"}|[GOTO][5]
ppt2011|{"command":"GOTO 5 extra"}|[GOTO][5][extra]
ppt2011|{"command":"GOTO  5"}|[GOTO][5]
ppt2011|{"command": "PREV"}|[PREV]
ppt2011|{"command":     "GOTO 7"}|[GOTO][7]
ppt2011|{"command":<TAB> "STAT"}|[STAT]
ppt2011|   {"command":"NEXT"}   |[NEXT]
ppt2011|STAT|[STAT]
ppt2011|GOTO 3|[GOTO][3]
ppt2011|{"command":"GOTO 9","command":"PREV"}|[PREV]
ppt2011|{"command":"NEXT","id":"command"}|[NEXT]
ppt2011|{"command":"NEXT","id":"command":"x}|[NEXT]
ppt2011|{"command":"EXIT"}|[EXIT]
ppt2011|{"command":""}|
ppt2011|{"command":"GOTO *"}|[GOTO][*]
ppt2011|{"command":"OPEN -n talk.pptx"}|[OPEN][-n][talk.pptx]
ppt2011|{"command":"GOTO \t"}|[GOTO][\t]
EOF
while IFS='|' read -r wrapper request arguments; do
	for shell in $shells; do
		name="$shell $wrapper: '$request' passes $arguments"
		printf '%s\n' "$request" >"$input"
		mode=answer answer='{"response": "OK"}'
		run_wrapper "$shell" "$wrapper"
		expected="run:[$dir/connector-osx-$wrapper.scpt]$arguments"
		got=$(flat_log)
		if [ "$status" -eq 0 ] && [ "$got" = "$expected" ] && same_bytes "$out" "$answer$nl"; then
			pass "$name"
		else
			fail "$name" "status $status" "arguments $got" "expected  $expected" "stdout: $(cat "$out")"
		fi
	done
done <"$scratch/table"

# --- The engine is the one beside the wrapper --------------------------------
# working directory | wrapper as started | engine path the stand-in must get
for shell in $shells; do
	for wrapper in kn6 ppt2011; do
		while IFS='|' read -r cwd started engine; do
			name="$shell $wrapper: started as '$started' from $cwd runs $engine"
			printf '%s\n' '{"command":"STAT"}' >"$input"
			: >"$log"
			(
				cd "$scratch/$cwd" &&
					PATH="$bin:$PATH" FAKE_LOG="$log" FAKE_MODE=answer FAKE_ANSWER= \
						$limit "$shell" "$started" <"$input" >"$out" 2>"$err"
			)
			status=$?
			got=$(sed -n 2p "$log")
			if [ "$status" -eq 0 ] && [ "$got" = "[$engine]" ] && [ -s "$out" ]; then
				pass "$name"
			else
				fail "$name" "status $status" "engine $got"
			fi
		done <<EOF
stored connectors|./connector-osx-$wrapper.sh|./connector-osx-$wrapper.scpt
stored connectors|connector-osx-$wrapper.sh|./connector-osx-$wrapper.scpt
.|stored connectors/connector-osx-$wrapper.sh|stored connectors/connector-osx-$wrapper.scpt
elsewhere|$dir/connector-osx-$wrapper.sh|$dir/connector-osx-$wrapper.scpt
EOF
	done
done

# --- The end of the loop ------------------------------------------------------
# The request stream as a printf format | commands served, in order
# Only an empty line (after the reader has dropped the blanks) or the end of
# input ends the loop; EXIT is an ordinary command. A last line without its
# line feed is still a request.
for shell in $shells; do
	for wrapper in kn6 ppt2011; do
		while IFS='|' read -r stream served; do
			name="$shell $wrapper: input '$stream' serves '$served'"
			printf "$stream" >"$input"
			mode=answer answer=
			run_wrapper "$shell" "$wrapper"
			expected=
			answers=
			count=0
			for command in $served; do
				count=$((count + 1))
				if [ "$wrapper" = kn6 ]; then
					expected="${expected}run:[$dir/connector-osx-$wrapper.scpt][$command][$command]"
				else
					expected="${expected}run:[$dir/connector-osx-$wrapper.scpt][$command]"
				fi
				answers="$answers{\"response\": \"answer $count\"}$nl"
			done
			if [ "$wrapper" = kn6 ]; then
				expected_err="$debug_line$nl"
			else
				expected_err=
			fi
			got=$(flat_log)
			if [ "$status" -eq 0 ] && [ "$got" = "$expected" ] && same_bytes "$out" "$answers" &&
				same_bytes "$err" "$expected_err"; then
				pass "$name"
			else
				fail "$name" "status $status" "runs     $got" "expected $expected" \
					"stdout: $(cat "$out")" "stderr: $(cat "$err")"
			fi
		done <<'EOF'
{"command":"NEXT"}\n\n{"command":"PREV"}\n|NEXT
{"command":"NEXT"}\n   \t \n{"command":"PREV"}\n|NEXT
{"command":"NEXT"}\n{"command":"PREV"}\n{"command":"FIRST"}\n|NEXT PREV FIRST
{"command":"EXIT"}\n{"command":"NEXT"}\n|EXIT NEXT
EXIT\nNEXT\n|EXIT NEXT
{"command":"NEXT"}\n{"command":"LAST"}|NEXT LAST
\n{"command":"NEXT"}\n|
|
EOF
	done
done

# --- Standard output carries the engine's answers byte for byte -------------
# Blanks at both ends, backslashes, a percent sign, a leading -n and text
# outside ASCII: nothing may be trimmed, interpreted or added.
tricky_answer="  -n {\"response\": \"a\\\\b \\n %s Pr$(printf '\303\244')sentation\"}$tab "
for shell in $shells; do
	for wrapper in kn6 ppt2011; do
		name="$shell $wrapper: standard output is exactly the engine's answer lines"
		printf '%s\n' '{"command":"STAT"}' '{"command":"NEXT"}' >"$input"
		mode=answer answer=$tricky_answer
		run_wrapper "$shell" "$wrapper"
		if [ "$status" -eq 0 ] && same_bytes "$out" "$tricky_answer$nl$tricky_answer$nl"; then
			pass "$name"
		else
			fail "$name" "status $status" "stdout: $(od -c "$out" | head -5)"
		fi
	done
done

# --- A run that ends without an answer still gets exactly one line ------------
# stand-in mode | Keynote answer | PowerPoint answer | Keynote logs an [ERROR]
# Two requests each: the loop goes on after a failed run.
stand_in_error='execution error: stand-in failure (-1)'
for shell in $shells; do
	while IFS='|' read -r case_mode kn6_answer ppt_answer reports; do
		for wrapper in kn6 ppt2011; do
			name="$shell $wrapper: stand-in '$case_mode' answers one line per request"
			printf '%s\n' '{"command":"NEXT"}' '{"command":"PREV"}' >"$input"
			mode=$case_mode answer='{"response": "OK"}'
			path_prefix=$bin
			if [ "$case_mode" = missing ]; then
				# No stand-in on PATH: the shell cannot find osascript at all.
				path_prefix=$scratch
			fi
			run_wrapper "$shell" "$wrapper"
			path_prefix=$bin

			if [ "$wrapper" = kn6 ]; then
				line=$kn6_answer
			else
				line=$ppt_answer
			fi
			# Standard error: the stand-in's own line, then the wrapper's.
			case $case_mode in
			fail | fail-answer) engine_err="$stand_in_error$nl" ;;
			*) engine_err= ;;
			esac
			wrapper_err=
			if [ "$wrapper" = kn6 ] && [ "$reports" = yes ]; then
				wrapper_err="$error_line$nl"
			fi
			expected_err="$engine_err$wrapper_err$engine_err$wrapper_err"
			if [ "$wrapper" = kn6 ]; then
				expected_err="$expected_err$debug_line$nl"
			fi

			ok=yes
			[ "$status" -eq 0 ] || ok=no
			same_bytes "$out" "$line$nl$line$nl" || ok=no
			if [ "$case_mode" = missing ]; then
				# The shell's own "not found" text differs between shells:
				# only the wrapper's lines are compared.
				grep -v -e '^\[ERROR\]' -e '^\[DEBUG\]' "$err" >"$scratch/shell err"
				grep -e '^\[ERROR\]' -e '^\[DEBUG\]' "$err" >"$scratch/wrapper err"
				if [ "$wrapper" = kn6 ]; then
					same_bytes "$scratch/wrapper err" "$error_line$nl$error_line$nl$debug_line$nl" || ok=no
				else
					[ ! -s "$scratch/wrapper err" ] || ok=no
				fi
				[ -s "$scratch/shell err" ] || ok=no
			else
				same_bytes "$err" "$expected_err" || ok=no
			fi
			if [ "$ok" = yes ]; then
				pass "$name"
			else
				fail "$name" "status $status" "stdout: $(cat "$out")" "expected: $line" "stderr: $(cat "$err")"
			fi
		done
	done <<'EOF'
fail|{"result": false, "error": "AppleScript execution failed"}|{ "error": "AppleScript execution failed" }|yes
silent|{"result": false, "error": "AppleScript returned no answer"}|{ "error": "AppleScript returned no answer" }|no
empty|{"result": false, "error": "AppleScript returned no answer"}|{ "error": "AppleScript returned no answer" }|no
fail-answer|{"response": "OK"}|{"response": "OK"}|yes
missing|{"result": false, "error": "AppleScript execution failed"}|{ "error": "AppleScript execution failed" }|yes
EOF
done

# --- The engine never reads the request stream -------------------------------
for shell in $shells; do
	for wrapper in kn6 ppt2011; do
		name="$shell $wrapper: an engine that reads its standard input takes no requests"
		printf '%s\n' '{"command":"NEXT"}' '{"command":"PREV"}' '{"command":"LAST"}' >"$input"
		mode=drain answer='{"response": "OK"}'
		run_wrapper "$shell" "$wrapper"
		runs=$(grep -c '^run:$' "$log")
		if [ "$status" -eq 0 ] && [ "$runs" -eq 3 ] && same_bytes "$out" "$answer$nl$answer$nl$answer$nl"; then
			pass "$name"
		else
			fail "$name" "status $status" "runs $runs" "stdout: $(cat "$out")"
		fi
	done
done

# --- Stored files: line ends and syntax --------------------------------------
for name in connector-osx-kn6.sh connector-osx-ppt2011.sh; do
	file="$connectors/$name"
	crs=$(tr -cd '\r' <"$file" | wc -c)
	last=$(tail -c 1 "$file" | od -An -c | tr -d ' ')
	if [ -s "$file" ] && [ "$crs" -eq 0 ] && [ "$last" = '\n' ]; then
		pass "$name: LF line ends, ending with a line end"
	else
		fail "$name: LF line ends, ending with a line end" "carriage returns $crs" "last byte $last"
	fi
	for shell in $shells; do
		if "$shell" -n "$file" 2>"$err"; then
			pass "$name: $shell reads it without a syntax error"
		else
			fail "$name: $shell reads it without a syntax error" "$(cat "$err")"
		fi
	done
done

for name in connector-osx-kn6.scpt connector-osx-ppt2011.scpt; do
	file="$connectors/$name"
	lines=$(wc -l <"$file")
	crs=$(tr -cd '\r' <"$file" | wc -c)
	crlfs=$(grep -c "$cr\$" "$file")
	last=$(tail -c 2 "$file" | od -An -c | tr -d ' ')
	if [ "$lines" -gt 0 ] && [ "$crlfs" -eq "$lines" ] && [ "$crs" -eq "$lines" ] && [ "$last" = '\r\n' ]; then
		pass "$name: CR LF line ends, ending with a line end"
	else
		fail "$name: CR LF line ends, ending with a line end" \
			"lines $lines, lines ending in CR LF $crlfs, carriage returns $crs, last bytes $last"
	fi
done

# No machine here compiles AppleScript, so at least the block structure of the
# engines is checked: every handler, tell, if, repeat, try and considering
# block is closed by the matching end, "else" only inside an if, "on error"
# only inside a try, and the engine has a run handler that takes the argument
# list.
for name in connector-osx-kn6.scpt connector-osx-ppt2011.scpt; do
	file="$connectors/$name"
	problems=$(tr -d '\r' <"$file" | awk '
		function problem(text) { print "line " NR ": " text; bad = 1 }
		{
			line = $0
			gsub(/"([^"\\]|\\.)*"/, "\"\"", line)   # string literals
			sub(/--.*/, "", line)                    # comments
			gsub(/^[ \t]+|[ \t]+$/, "", line)
			if (line == "") next
			split(line, word, /[ \t(]+/)
			if (word[1] == "on" && word[2] == "error") {
				if (depth == 0 || stack[depth] != "try") problem("on error outside a try block")
			} else if (word[1] == "on") {
				if (depth > 0) problem("handler " word[2] " inside a block")
				stack[++depth] = word[2]
				if (line ~ /^on run argv$/) has_run = 1
			} else if (word[1] == "end") {
				closing = word[2]
				if (closing == "") problem("end without a block name")
				else if (depth == 0) problem("end " closing " without an open block")
				else if (stack[depth] != closing) problem("end " closing " closes " stack[depth])
				depth--
			} else if (word[1] == "else") {
				if (depth == 0 || stack[depth] != "if") problem("else outside an if block")
			} else if (word[1] == "if") {
				if (line !~ / then$/ && line !~ / then /) problem("if without then")
				if (line ~ / then$/) stack[++depth] = "if"
			} else if (word[1] == "tell") {
				if (line !~ / to /) stack[++depth] = "tell"
			} else if (word[1] == "repeat" || word[1] == "considering" || word[1] == "ignoring") {
				stack[++depth] = word[1]
			} else if (line == "try") {
				stack[++depth] = "try"
			}
		}
		END {
			if (depth != 0) { print "unclosed block " stack[depth]; bad = 1 }
			if (!has_run) print "no \"on run argv\" handler"
		}')
	if [ -z "$problems" ]; then
		pass "$name: blocks are balanced and it has a run handler"
	else
		fail "$name: blocks are balanced and it has a run handler" "$problems"
	fi
done

printf '%s passed, %s failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
