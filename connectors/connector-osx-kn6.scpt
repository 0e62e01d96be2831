-- Keynote engine of the macOS Keynote connector.
--
-- osascript runs this once per request, with two arguments: the command word
-- and its argument. The text it returns is the request's answer line, which
-- osascript prints. Nothing is kept between runs: Keynote is looked up anew
-- every time.
--
-- Answers are JSON objects without blanks inside the braces and with one
-- blank after each colon and comma, for example
--   {"response": {"state": "running", "current": 3}}
--   {"result": false, "error": "Keynote is not running"}
-- The answers for "not running", "no document" and a raised error are also
-- reported as an "ERROR: " line on standard error.

on run argv
	set commandWord to ""
	set commandArgument to ""
	try
		if (count of argv) > 0 then set commandWord to (item 1 of argv) as text
		if (count of argv) > 1 then set commandArgument to (item 2 of argv) as text
	end try
	try
		return serveRequest(commandWord, commandArgument)
	on error errorText
		return reportedFailureAnswer(errorText)
	end try
end run

on serveRequest(commandWord, commandArgument)
	if not (running of application "Keynote") then return reportedFailureAnswer("Keynote is not running")
	tell application "Keynote"
		if (count of documents) is 0 then return my reportedFailureAnswer("No presentation is open")
		set theDocument to front document
	end tell

	considering case
		if commandWord is "STAT" then return statusAnswer(theDocument)
		if commandWord is "GOTO" then
			set targetNumber to commandArgument as integer
			tell application "Keynote"
				if not playing then return my notPlayingAnswer()
				show slide (slide targetNumber of theDocument)
			end tell
			return doneAnswer()
		end if
		if commandWord is "NEXT" then
			tell application "Keynote"
				if not playing then return my notPlayingAnswer()
				show next
			end tell
			return doneAnswer()
		end if
		if commandWord is "PREV" then
			tell application "Keynote"
				if not playing then return my notPlayingAnswer()
				show previous
			end tell
			return doneAnswer()
		end if
	end considering
	return failureAnswer("Unknown command")
end serveRequest

-- "running" with the current slide's number while the front document has a
-- current slide numbered above 0; "stopped" and 0 otherwise, also when
-- Keynote cannot tell.
on statusAnswer(theDocument)
	set stateName to "stopped"
	set currentNumber to 0
	try
		tell application "Keynote"
			set theSlide to current slide of theDocument
			set slideNumber to (slide number of theSlide) as integer
		end tell
		if slideNumber > 0 then
			set stateName to "running"
			set currentNumber to slideNumber
		end if
	on error
		set stateName to "stopped"
		set currentNumber to 0
	end try
	return "{\"response\": {\"state\": " & jsonString(stateName) & ", \"current\": " & (currentNumber as text) & "}}"
end statusAnswer

on doneAnswer()
	return "{\"response\": {\"result\": true}}"
end doneAnswer

-- Not an error answer: the request was understood, the show just isn't on.
on notPlayingAnswer()
	return "{\"response\": {\"error\": \"Presentation not playing\"}}"
end notPlayingAnswer

on failureAnswer(errorText)
	return "{\"result\": false, \"error\": " & jsonString(errorText) & "}"
end failureAnswer

on reportedFailureAnswer(errorText)
	log ("ERROR: " & errorText)
	return failureAnswer(errorText)
end reportedFailureAnswer

-- theText as a JSON string, quotation marks included: quotation mark,
-- backslash and control characters escaped, everything else as it is.
on jsonString(theText)
	set theText to theText as text
	if (length of theText) is 0 then return "\"\""
	set codePoints to id of theText
	if class of codePoints is not list then set codePoints to {codePoints}
	set hexDigits to "0123456789abcdef"
	set escaped to {}
	repeat with codePointItem in codePoints
		set codePoint to contents of codePointItem
		if codePoint is 34 or codePoint is 92 then
			set end of escaped to 92
			set end of escaped to codePoint
		else if codePoint is 8 then
			set escaped to escaped & (id of "\\b")
		else if codePoint is 9 then
			set escaped to escaped & (id of "\\t")
		else if codePoint is 10 then
			set escaped to escaped & (id of "\\n")
		else if codePoint is 12 then
			set escaped to escaped & (id of "\\f")
		else if codePoint is 13 then
			set escaped to escaped & (id of "\\r")
		else if codePoint < 32 then
			set hexCode to "\\u00" & (character ((codePoint div 16) + 1) of hexDigits) & (character ((codePoint mod 16) + 1) of hexDigits)
			set escaped to escaped & (id of hexCode)
		else
			set end of escaped to codePoint
		end if
	end repeat
	return "\"" & (string id escaped) & "\""
end jsonString
