@echo off
%systemroot%\system32\cscript.exe /E:JScript /NoLogo "%~dp0connector-win-ppt2010.js" %*
