#!/bin/sh
# A stand-in for a program that the launcher starts (the exam client Telquist.dll,
# start.exe): records its name, its arguments and its working folder, then ends.
printf '%s|%s|%s\n' "$(basename "$0")" "$*" "$(pwd)" >> "$(dirname "$0")/started.log"
