#!/usr/bin/env bash
# Runs the given command with a gnome-keyring daemon on the current (private) D-Bus session,
# its login keyring created and unlocked with a known password. Called under dbus-run-session.
set -eu
export TAVLO_TEST_KEYRING_PASSWORD=tavlo-test-keyring
printf '%s' "$TAVLO_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
