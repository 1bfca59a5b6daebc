#!/usr/bin/env python3
"""Runs a command with a fresh pseudo-terminal as its standard input.

The terminal tests need a terminal whatever the test harness gives them;
the command's standard output and error stay the caller's."""
import os
import subprocess
import sys

master, slave = os.openpty()
env = dict(os.environ, VESK_TEST_IN_PTY="1")
result = subprocess.run(sys.argv[1:], stdin=slave, env=env)
os.close(slave)
os.close(master)
sys.exit(result.returncode)
