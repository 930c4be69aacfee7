#!/usr/bin/env bash
# Code-signing verifications per second beside OpenSSL's own verify rates,
# measured in the same run: verify_with_cert (P-256, RSA-2048) and
# verify_with_p256_spki against `openssl speed -elapsed ecdsap256 rsa2048`,
# and OpenSSL's verify of the same signature on a context set up once inside
# the benchmark program (its BM_OpenSslVerify rows). The two alternate for `rounds` rounds; the medians are printed.
#   bench/codesign_verify.sh [build-folder] [rounds]   (default: build-bench 5)
set -euo pipefail
build=${1:-build-bench}
rounds=${2:-5}
bench="$build/bench/codesign_verify_bench"
[[ -x $bench ]] || { echo "build $bench first (-DZORVIK_BUILD_BENCH=ON)" >&2; exit 1; }

samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
for ((i = 0; i < rounds; i++)); do
  "$bench" --benchmark_format=csv --benchmark_min_time=1 2>/dev/null |
    awk -F, '/^"BM_/ { gsub(/"/, "", $1); sub(/\/.*/, "", $1); print $1, $7 }' >>"$samples"
  # -mr lines: +F2:<n>:<bits>:<sign/s>:<verify/s> (RSA), +F4:... (ECDSA).
  openssl speed -elapsed -seconds 2 -mr ecdsap256 rsa2048 2>/dev/null |
    awk -F: '/^\+F4:/ && $3 == 256 { print "ecdsap256", $5 } /^\+F2:/ && $3 == 2048 { print "rsa2048", $5 }' >>"$samples"
done

median() { awk -v n="$1" '$1 == n { print $2 }' "$samples" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
row() {  # label, our rate, peer label, peer rate
  awk -v l="$1" -v a="$2" -v pl="$3" -v b="$4" \
    'BEGIN { printf "%-30s %8.0f/s   %-24s %8.0f/s   %.2fx\n", l, a, pl, b, a / b }'
}
echo "medians of $rounds rounds; load after them: $(cut -d' ' -f1-3 /proc/loadavg)"
row "verify_with_cert, P-256" "$(median BM_VerifyWithCertP256)" "openssl speed ecdsap256" "$(median ecdsap256)"
row "verify_with_p256_spki" "$(median BM_VerifyWithP256Spki)" "openssl speed ecdsap256" "$(median ecdsap256)"
row "verify_with_cert, RSA-2048" "$(median BM_VerifyWithCertRsa2048)" "openssl speed rsa2048" "$(median rsa2048)"
row "verify_with_cert, P-256" "$(median BM_VerifyWithCertP256)" "EVP_PKEY_verify, P-256" "$(median BM_OpenSslVerifyP256)"
row "verify_with_p256_spki" "$(median BM_VerifyWithP256Spki)" "EVP_PKEY_verify, P-256" "$(median BM_OpenSslVerifyP256)"
row "verify_with_cert, RSA-2048" "$(median BM_VerifyWithCertRsa2048)" "EVP_PKEY_verify, RSA-2048" "$(median BM_OpenSslVerifyRsa2048)"
