#!/bin/sh
# Keynote connector for macOS.
#
# Reads one request line at a time, such as {"command":"GOTO 5"}, and answers
# each with the one JSON line that the AppleScript engine beside this file
# prints. Every request is a fresh osascript run, so nothing survives from one
# request to the next. An empty line, or the end of input, ends the loop.
#
# Standard output carries the engine's answers and nothing else; the wrapper's
# own messages go to standard error.

engine="$(dirname "$0")/connector-osx-kn6.scpt"
tab=$(printf '\t')

# Sets text to the command text of the request line $1: the text between the
# last 'command":' that is followed by blanks and a quotation mark, and the
# next quotation mark. A line without that pattern is taken whole.
take_command_text() {
	before=$1
	while :; do
		case $before in
		*'command":'*) ;;
		*) text=$1; return ;;
		esac
		after=${before##*'command":'}
		before=${before%'command":'*}
		after=${after#"${after%%[! $tab]*}"}
		case $after in
		'"'*'"'*)
			after=${after#'"'}
			text=${after%%'"'*}
			return
			;;
		esac
	done
}

while :; do
	# The shell's reader drops blanks at both ends; at the end of input the
	# line is empty, so the end of input ends the loop like an empty request.
	line=
	read -r line
	[ -n "$line" ] || break

	take_command_text "$line"

	# Two arguments: the command word and the second blank-separated field.
	# A command text without a blank is passed as the argument as well.
	case $text in
	*' '*)
		word=${text%% *}
		rest=${text#* }
		argument=${rest%% *}
		;;
	*)
		word=$text
		argument=$text
		;;
	esac

	# The engine gets no standard input, so it can never swallow requests.
	answer=$(osascript "$engine" "$word" "$argument" </dev/null)
	status=$?
	if [ "$status" -ne 0 ]; then
		printf '%s\n' "[ERROR] AppleScript execution failed" >&2
	fi

	# The program waits for exactly one line per request: a run that printed
	# no answer (it failed, or osascript is missing) is answered here in the
	# engine's own error shape, so the program never waits forever.
	if [ -z "$answer" ]; then
		if [ "$status" -ne 0 ]; then
			answer='{"result": false, "error": "AppleScript execution failed"}'
		else
			answer='{"result": false, "error": "AppleScript returned no answer"}'
		fi
	fi
	printf '%s\n' "$answer"
done

printf '%s\n' "[DEBUG] Empty request received, exiting loop" >&2
