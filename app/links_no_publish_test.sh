#!/usr/bin/env bash
# The window program links none of the publisher: no publishing, archive writing,
# key making or signing code, and none of the libraries only those use. Its symbol
# table must still hold the signature check, so a stripped program cannot pass.
# Usage: links_no_publish_test.sh PATH-OF-DuskmereUpdater
set -uo pipefail
program=$1
symbols=$(nm -C "$program") || { echo "FAIL nm cannot read $program"; exit 1; }
fails=0
if ! grep -q 'crypto_sign_verify_detached' <<<"$symbols" ||
   ! grep -q 'duskmere::VerifyHash' <<<"$symbols"; then
  echo "FAIL the signature check is not among the symbols: nothing here can be told"
  exit 1
fi
for pattern in 'duskmere::Publish(' 'duskmere::PackFile(' 'duskmere::ListClientFiles(' \
    'duskmere::SignHash(' 'duskmere::WriteSignatureFile(' 'duskmere::ParseSecretKey(' \
    'duskmere::GenerateSecretKey(' 'duskmere::WriteNewKeyPair(' 'duskmere::SecretKey::' \
    ' crypto_sign_detached' ' crypto_sign_keypair' ' crypto_sign_seed_keypair' ' zip_open' \
    ' zip_source_'; do
  if found=$(grep -F -- "$pattern" <<<"$symbols"); then
    echo "FAIL the window program holds publisher code: $(head -1 <<<"$found")"
    fails=$((fails + 1))
  fi
done
[[ $fails == 0 ]] && echo "PASS links_no_publish" || exit 1
