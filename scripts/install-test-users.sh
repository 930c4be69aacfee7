#!/usr/bin/env bash
# Makes the unprivileged users the tests need (as root; nothing to do
# otherwise): zorvik-test runs the tests of code that refuses root or acts
# differently for an ordinary user, and zorvik-test2 owns files the first
# must not trust. Idempotent.
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then exit 0; fi
for user in zorvik-test zorvik-test2; do
  if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$user"
  fi
done
