@echo off
rem Standard error joins standard output, so that the program reads what the
rem script host says when it refuses to run the engine.
%systemroot%\system32\cscript.exe /E:JScript /NoLogo "%~dp0connector-win-ppt2010.js" %* 2>&1
