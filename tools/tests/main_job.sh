#!/bin/sh
# Runs the main job at a small size and checks its report.
set -u
job=$1
out=$("$job" --nodes 2000) || { echo "$out"; echo "main job failed"; exit 1; }
echo "$out"
echo "$out" | grep -q "hashes matching$" || { echo "no 'hashes matching' in the report"; exit 1; }
echo "$out" | grep -q "range hashes: \([0-9]*\) of \1 equal" || { echo "a range hash differs"; exit 1; }
