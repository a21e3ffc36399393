#!/usr/bin/env bash
# Makes sure the SFTP test account exists and prints "<user> <password>".
# The account is a system user without a home whose password is random,
# made once per machine and kept readable by root only. Only root can make
# it, and only root's sshd can check a password against the system's.
set -euo pipefail
user=quorvane-peer
state=/var/lib/quorvane-peers
if [ "$(id -u)" -ne 0 ]; then
  echo "the SFTP peer needs root: it makes the system user $user with a password for sshd's password check" >&2
  exit 2
fi
mkdir -p "$state"
chmod 700 "$state"
exec 9>"$state/.lock"
flock 9
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "$user"
  rm -f "$state/sftp-password"
fi
if [ ! -s "$state/sftp-password" ]; then
  (umask 077 && head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$state/sftp-password")
  echo "$user:$(cat "$state/sftp-password")" | chpasswd
fi
echo "$user $(cat "$state/sftp-password")"
