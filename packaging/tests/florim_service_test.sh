#!/usr/bin/env bash
# florim's start script for its unit, run with settings in the environment as systemd
# hands them over and a stand-in for florim that prints its command line: what reaches
# florim, and the settings that stop the service before florim runs, each with its
# line and status 1.
#   florim_service_test.sh TEMPLATE   (packaging/florim-service.in)
set -euo pipefail
template=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The stand-in prints each argument as a line.
printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$work/florim"
chmod +x "$work/florim"
sed "s|@FLORIM_PATH@|$work/florim|" "$template" >"$work/florim-service"
chmod +x "$work/florim-service"

creds=/run/credentials/florim.service
base=(FLORIM_ORG=acme FLORIM_CLUSTER=prod "FLORIM_HOSTS=db1,db2" FLORIM_MODE=node
  "CREDENTIALS_DIRECTORY=$creds")
failed=0

# Runs the script with the base settings changed by $1 (";"-separated: NAME=VALUE sets,
# -NAME unsets) and the arguments $2 (";"-separated); sets out, err and status.
run() {
  local -a vars=("${base[@]}") args=() changes=()
  local change i
  [[ -n $1 ]] && IFS=';' read -r -a changes <<<"$1"
  for change in "${changes[@]}"; do
    for i in "${!vars[@]}"; do
      [[ ${vars[i]%%=*} == "${change#-}" || ${vars[i]%%=*} == "${change%%=*}" ]] &&
        unset 'vars[i]'
    done
    [[ $change == -* ]] || vars+=("$change")
  done
  [[ -n $2 ]] && IFS=';' read -r -a args <<<"$2"
  status=0
  env -i PATH="$PATH" "${vars[@]}" "$work/florim-service" "${args[@]}" \
    >"$work/out" 2>"$work/err" || status=$?
  out=$(paste -sd';' "$work/out")
  err=$(cat "$work/err")
}

check() {  # what, expected, got
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s: %s\n  expected: %s\n  got:      %s\n' "$case_name" "$1" "$2" "$3"
    failed=1
  fi
}

# The command lines that reach florim. Each row: the name, the changes, the arguments,
# the command line (";"-separated).
fixed="--org=acme;--org-secret-file=$creds/org-secret;--kafka.password-file=$creds/kafka-password"
while IFS='|' read -r case_name changes args expected; do
  run "$changes" "$args"
  check status 0 "$status"
  check "standard error" "" "$err"
  check "command line" "$expected" "$out"
done <<ROWS
only what must be set|||$fixed;--cluster.name=prod;--monitor.hosts=db1,db2;--scrape.mode=node
every variable, in the unit's order|FLORIM_KAFKA_BOOTSTRAP=k1:9093,k2:9093;FLORIM_KAFKA_SSL_CA=/etc/tessel/push-ca;FLORIM_PERIOD=30;FLORIM_LOG_LEVEL=debug;FLORIM_LOG_FORMAT=logger:stdout?json=true;FLORIM_MODE=cluster||--org=acme;--org-secret-file=$creds/org-secret;--kafka.bootstrap=k1:9093,k2:9093;--kafka.password-file=$creds/kafka-password;--kafka.ssl-ca=/etc/tessel/push-ca;--cluster.name=prod;--monitor.hosts=db1,db2;--scrape.mode=cluster;--scrape.period=30;--log.level=debug;--log.format=logger:stdout?json=true
an empty optional variable is passed empty|FLORIM_KAFKA_BOOTSTRAP=;FLORIM_LOG_LEVEL=||--org=acme;--org-secret-file=$creds/org-secret;--kafka.bootstrap=;--kafka.password-file=$creds/kafka-password;--cluster.name=prod;--monitor.hosts=db1,db2;--scrape.mode=node;--log.level=
FLORIM_ARGS words come last, unchanged|FLORIM_CLUSTER=prod east|--kafka.user=metrics;--tessel.ma.ports=9105,9106;--extra.exporter.ports=9400;--scrape.fluentd|$fixed;--cluster.name=prod east;--monitor.hosts=db1,db2;--scrape.mode=node;--kafka.user=metrics;--tessel.ma.ports=9105,9106;--extra.exporter.ports=9400;--scrape.fluentd
ROWS

# Settings that stop the service: its line, status 1, and florim never ran.
settings=/etc/tessel/florim.env
while IFS='|' read -r case_name changes args expected; do
  run "$changes" "$args"
  check status 1 "$status"
  check "standard error" "florim: error: $expected" "$err"
  check "standard output" "" "$out"
done <<ROWS
an empty organisation|FLORIM_ORG=||FLORIM_ORG is empty in $settings: set the organisation, the prefix of the topics ORG_metrics and ORG_blobs
no organisation|-FLORIM_ORG||FLORIM_ORG is not set in $settings: set the organisation, the prefix of the topics ORG_metrics and ORG_blobs
an empty cluster|FLORIM_CLUSTER=||FLORIM_CLUSTER is empty in $settings: set the cluster's name, which every record carries
hosts of white space only|FLORIM_HOSTS=  ||FLORIM_HOSTS is empty in $settings: set the hosts to scrape
no hosts|-FLORIM_HOSTS||FLORIM_HOSTS is not set in $settings: set the hosts to scrape
an empty mode|FLORIM_MODE=||FLORIM_MODE is empty in $settings: set it to cluster or node
a mode in another case|FLORIM_MODE=Node||FLORIM_MODE is "Node" in $settings: set it to cluster or node
another mode|FLORIM_MODE=nodes||FLORIM_MODE is "nodes" in $settings: set it to cluster or node
the password in FLORIM_ARGS||--kafka.user=metrics;--kafka.password=s3cret|FLORIM_ARGS gives --kafka.password, where every local user can read it: put the password in /etc/tessel/kafka-password instead
the password as a second word||--kafka.password;s3cret|FLORIM_ARGS gives --kafka.password, where every local user can read it: put the password in /etc/tessel/kafka-password instead
the organisation's secret||--org-secret=s3cret|FLORIM_ARGS gives --org-secret, where every local user can read it: put the secret in /etc/tessel/org-secret instead
another secret file||--kafka.password-file=/root/pw|FLORIM_ARGS gives --kafka.password-file: the unit hands florim /etc/tessel/kafka-password and /etc/tessel/org-secret
a flag that a variable sets||--scrape.mode=node|FLORIM_ARGS gives --scrape.mode: set FLORIM_MODE instead
the organisation twice||--org=other|FLORIM_ARGS gives --org: set FLORIM_ORG instead
the period twice||--scrape.period=5|FLORIM_ARGS gives --scrape.period: set FLORIM_PERIOD instead
outside systemd|-CREDENTIALS_DIRECTORY||CREDENTIALS_DIRECTORY is not set: start florim with systemctl start florim
ROWS

# When standard error is the journal's stream, the line carries its priority, err, as
# florim's own errors do; JOURNAL_STREAM names the stream by device and inode.
case_name="a line to the journal"
: >"$work/journal"
stream=$(stat -c '%d:%i' "$work/journal")
status=0
env -i PATH="$PATH" FLORIM_ORG= "JOURNAL_STREAM=$stream" "$work/florim-service" \
  2>>"$work/journal" || status=$?
check status 1 "$status"
check "the journal's line" "<3>florim: error: FLORIM_ORG is empty in $settings: set the organisation, the prefix of the topics ORG_metrics and ORG_blobs" "$(cat "$work/journal")"

((failed == 0)) && echo "florim-service: all cases passed"
exit "$failed"
