-- PowerPoint engine of the macOS PowerPoint connector (PowerPoint 2011).
--
-- osascript runs this once per request, with the words of the command text as
-- its arguments. The text it returns is the request's answer line, which
-- osascript prints. Nothing is kept between runs: the state of PowerPoint is
-- determined anew for every request, and every command checks it first.
--
-- Answers are JSON objects with one blank inside each brace and bracket and
-- after each colon and comma, for example
--   { "response": { "state": "viewing", "position": 3, "slides": 12 } }
--   { "response": "OK" }
--   { "error": "no active slideshow" }
--
-- States:
--   "closed"   no process "Microsoft PowerPoint" runs
--   "viewing"  the slide show of the active presentation runs or is paused
--   "editing"  that slide show is in another state (a black screen reads as
--              "editing") and there is an active presentation
--   "running"  anything else, also when the slide show cannot be read

on run argv
	set commandWord to ""
	set commandArgument to ""
	try
		set argumentCount to count of argv
		if argumentCount > 0 then set commandWord to (item 1 of argv) as text
		-- Only a command of exactly two words has an argument.
		if argumentCount is 2 then set commandArgument to (item 2 of argv) as text
	end try
	try
		return serveRequest(commandWord, commandArgument)
	on error errorText
		return errorAnswer(errorText)
	end try
end run

on serveRequest(commandWord, commandArgument)
	set currentState to presentationState()
	considering case
		if commandWord is "STAT" then return statusAnswer(currentState)
		if commandWord is "INFO" then return infoAnswer(currentState)

		if commandWord is "BOOT" then
			if currentState is not "closed" then return errorAnswer("application already running")
			tell application "Microsoft PowerPoint" to activate
		else if commandWord is "QUIT" then
			if currentState is "closed" then return errorAnswer("application already closed")
			tell application "Microsoft PowerPoint" to quit
		else if commandWord is "OPEN" then
			if currentState is "editing" or currentState is "viewing" then return errorAnswer("active presentation already existing")
			-- The argument names the file relative to the engine's folder.
			set presentationFile to (engineFolder() & commandArgument) as alias
			tell application "Microsoft PowerPoint" to open presentationFile
		else if commandWord is "CLOSE" then
			if currentState is "closed" or currentState is "running" then return errorAnswer("still no active presentation")
			tell application "Microsoft PowerPoint" to close active presentation
		else if commandWord is "START" then
			if currentState is "closed" or currentState is "running" then return errorAnswer("still no active presentation")
			if currentState is "viewing" then return errorAnswer("active presentation already viewing")
			startSlideShow()
		else if commandWord is "STOP" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to exit slide show (slide show view of slide show window of active presentation)
		else if commandWord is "PAUSE" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to set slide state of (slide show view of slide show window of active presentation) to slide show state black screen
		else if commandWord is "RESUME" then
			if currentState is not "editing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to set slide state of (slide show view of slide show window of active presentation) to slide show state running
		else if commandWord is "FIRST" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to go to first slide (slide show view of slide show window of active presentation)
		else if commandWord is "LAST" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to go to last slide (slide show view of slide show window of active presentation)
		else if commandWord is "GOTO" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			goToSlide(commandArgument as integer)
		else if commandWord is "PREV" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to go to previous slide (slide show view of slide show window of active presentation)
		else if commandWord is "NEXT" then
			if currentState is not "viewing" then return errorAnswer("no active slideshow")
			tell application "Microsoft PowerPoint" to go to next slide (slide show view of slide show window of active presentation)
		else
			return errorAnswer("invalid command")
		end if
	end considering
	return "{ \"response\": \"OK\" }"
end serveRequest

on presentationState()
	tell application "System Events" to set isRunning to (exists process "Microsoft PowerPoint")
	if not isRunning then return "closed"
	tell application "Microsoft PowerPoint"
		try
			set showState to slide state of slide show view of slide show window of active presentation
		on error
			return "running"
		end try
		if showState is slide show state running or showState is slide show state paused then return "viewing"
		try
			if active presentation is not missing value then return "editing"
		end try
	end tell
	return "running"
end presentationState

-- Position and slide count are 0 whenever PowerPoint cannot tell them, and
-- PowerPoint is not asked at all while it is closed (asking would launch it).
on statusAnswer(currentState)
	set slidePosition to 0
	set slideCount to 0
	if currentState is not "closed" then
		set slidePosition to currentPosition()
		set slideCount to presentationSlideCount()
	end if
	return "{ \"response\": { \"state\": " & jsonString(currentState) & ", \"position\": " & (slidePosition as text) & ", \"slides\": " & (slideCount as text) & " } }"
end statusAnswer

-- The show position during a running or paused show, else the slide selected
-- in the first document window; 0 when there is neither or a read fails.
on currentPosition()
	tell application "Microsoft PowerPoint"
		try
			set showState to slide state of slide show view of slide show window of active presentation
		on error
			return 0
		end try
		try
			if showState is slide show state running or showState is slide show state paused then
				return (current show position of slide show view of slide show window of active presentation) as integer
			end if
			if active presentation is not missing value then
				return (slide number of slide range of selection of document window 1) as integer
			end if
		end try
	end tell
	return 0
end currentPosition

on presentationSlideCount()
	tell application "Microsoft PowerPoint"
		try
			return (count of slides of presentation of document window 1) as integer
		end try
	end tell
	return 0
end presentationSlideCount

on infoAnswer(currentState)
	if currentState is "closed" then return errorAnswer("still no active presentation")
	if presentationSlideCount() is 0 then return errorAnswer("still no active presentation")
	set slideTitles to {}
	set slideNotes to {}
	tell application "Microsoft PowerPoint"
		set theSlides to slides of presentation of document window 1
	end tell
	repeat with theSlide in theSlides
		set end of slideTitles to slideTitle(contents of theSlide)
		set end of slideNotes to slideNote(contents of theSlide)
	end repeat
	return "{ \"response\": { \"titles\": " & jsonArray(slideTitles) & ", \"notes\": " & jsonArray(slideNotes) & " } }"
end infoAnswer

-- The texts of the slide's title and centre-title placeholders, joined by one
-- blank.
on slideTitle(theSlide)
	set titleParts to {}
	tell application "Microsoft PowerPoint"
		set theShapes to shapes of theSlide
		repeat with theShape in theShapes
			try
				set placeholderKind to placeholder type of theShape
				if placeholderKind is title placeholder or placeholderKind is center title placeholder then
					if has text frame of theShape then
						if has text of text frame of theShape then
							set end of titleParts to my printableText(content of text range of text frame of theShape)
						end if
					end if
				end if
			end try
		end repeat
	end tell
	return joinedTexts(titleParts)
end slideTitle

-- The texts of the body placeholders of the slide's notes page, joined by one
-- blank.
on slideNote(theSlide)
	set noteParts to {}
	tell application "Microsoft PowerPoint"
		set theShapes to shapes of notes page of theSlide
		repeat with theShape in theShapes
			try
				if placeholder type of theShape is body placeholder then
					if has text frame of theShape then
						if has text of text frame of theShape then
							set end of noteParts to my printableText(content of text range of text frame of theShape)
						end if
					end if
				end if
			end try
		end repeat
	end tell
	return joinedTexts(noteParts)
end slideNote

-- Steps the show one slide at a time towards the target. A step that does
-- not bring the show closer (the first or last slide reached, a looping show
-- wrapping round, a target that does not exist) ends the stepping with an
-- error naming the target, instead of stepping for ever.
on goToSlide(targetPosition)
	tell application "Microsoft PowerPoint"
		set theView to slide show view of slide show window of active presentation
		set slidePosition to (current show position of theView) as integer
		repeat until slidePosition = targetPosition
			set distanceBefore to my distanceBetween(slidePosition, targetPosition)
			if slidePosition < targetPosition then
				go to next slide theView
			else
				go to previous slide theView
			end if
			set slidePosition to (current show position of theView) as integer
			if my distanceBetween(slidePosition, targetPosition) >= distanceBefore then
				error ("cannot reach slide " & (targetPosition as text))
			end if
		end repeat
	end tell
end goToSlide

on distanceBetween(firstPosition, secondPosition)
	if firstPosition > secondPosition then return firstPosition - secondPosition
	return secondPosition - firstPosition
end distanceBetween

on startSlideShow()
	tell application "Microsoft PowerPoint"
		set theSettings to slide show settings of active presentation
		set starting slide of theSettings to 1
		set range type of theSettings to slide show range show all
		set show type of theSettings to slide show type speaker
		set advance mode of theSettings to slide show advance manual advance
		run slide show theSettings
	end tell
end startSlideShow

-- Engine folder as a path that ends with its separator, so a file name can
-- follow it directly.
on engineFolder()
	set enginePath to path to me
	tell application "Finder" to set folderPath to (container of enginePath) as text
	return folderPath
end engineFolder

on errorAnswer(errorText)
	return "{ \"error\": " & jsonString(errorText) & " }"
end errorAnswer

on jsonArray(theTexts)
	if (count of theTexts) is 0 then return "[ ]"
	set quotedTexts to {}
	repeat with theText in theTexts
		set end of quotedTexts to jsonString(contents of theText)
	end repeat
	set savedDelimiters to AppleScript's text item delimiters
	set AppleScript's text item delimiters to ", "
	set joined to quotedTexts as text
	set AppleScript's text item delimiters to savedDelimiters
	return "[ " & joined & " ]"
end jsonArray

on joinedTexts(theTexts)
	set savedDelimiters to AppleScript's text item delimiters
	set AppleScript's text item delimiters to " "
	set joined to theTexts as text
	set AppleScript's text item delimiters to savedDelimiters
	return joined
end joinedTexts

-- Keeps only printable ASCII (blank to tilde) without ampersand and grave
-- accent: line breaks and tabs vanish, so the lines of a title run together.
on printableText(theText)
	set theText to theText as text
	if (length of theText) is 0 then return ""
	set codePoints to id of theText
	if class of codePoints is not list then set codePoints to {codePoints}
	set kept to {}
	repeat with codePointItem in codePoints
		set codePoint to contents of codePointItem
		if codePoint >= 32 and codePoint <= 126 and codePoint is not 38 and codePoint is not 96 then
			set end of kept to codePoint
		end if
	end repeat
	if (count of kept) is 0 then return ""
	return string id kept
end printableText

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
