// Fuzz target: the SSH server state machine fed a client's raw bytes. Input: a mode byte,
// a byte giving the size of the pieces the stream arrives in, then the stream.
// Mode even: the stream starts at the client's identification line, so it runs the version
// check, the key-exchange offers and the Diffie-Hellman replies (what follows NEWKEYS is
// sealed with keys the input cannot know). Mode odd: the fixture has taken the connection
// past a key exchange that left both directions unkeyed, so the stream's clear packets
// reach the service request, password and public-key logins ("demo" / "secret", or the
// client key below; the session id is empty) and the channel layer.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "ssh/key_record.h"
#include "ssh/server_state.h"
#include "ssh/session_channels.h"
#include "ssh/ssh_session.h"

using namespace ornix;

namespace {

// Host keys: RSA 1024 (also the client's login key) and DSA 1024 with a 160-bit q.
const char kRsaKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAOeIwFB3Sflxh2S8\n"
    "USFSgUkWSZZnlB9ok+mRks6wKivb/0f/DR9jIGEr/gA/pA781QPLTYtxqm3LSvgu\n"
    "DQM/DWWPxzwd+K3bX0U9A/A32/4W0Sumd4j8staoWsyBOEx+jv48Fs4G0i9STuuM\n"
    "BvurJO0acJuCIcRNgwI8iQribFatAgMBAAECgYEAvf6e6ajp4DLESuqpnLGKfAI5\n"
    "Ap4ek6OKdQlLMianhHQ0SM1H5HDAelzSQzv2EYJx/noPORVeKFjBPWT0sqxD/Xra\n"
    "Vcfe9b5z5cml6Wi0wK0FHKtpgld47Mv+rDlI7kXIgp/eNmGjqpI+4VnVFWU6hBGw\n"
    "bTT6527iVeZFofZD9QECQQD4EQLGvcYy37JdmEN9bENiTf+zEnHpiLwHI6ssoYWx\n"
    "8Cd38Bj9jCfUj+OiDeqXmM8FtL78WX3Vf4evwVVmYyJtAkEA7vBi2VGVnlnrUeB3\n"
    "bNRrpMfmuGj9bA9zQ/XaK4k8X5aux07ZVDCQfaYbujTvWAwfi9FlrBPpyczRb3Rh\n"
    "T1tdQQJBAM4NKzY0Cj7Vyw2tXVoAJJSyX1O6XX5zQmPXv+aJoEjmR5J7j/aDhc4t\n"
    "WxKP5q3XkxaVRRLNrxU5IlbeC3bJn50CQDAV1n7PqWGdzPrERqRzN1qJFEiGcIG/\n"
    "tj22C3r5elnuVCwuFRSZVWrD9A6MOqKohey4blKsCz+eZYOdkzvKMkECQQDEY7LT\n"
    "V9I3UWZZxxH0PHPlCRA1Dzt1AsZB26ER99mgAoVURDuoNnIPLCwkZBfKPPo9bzkL\n"
    "EJbYgFGu5n4TTdok\n"
    "-----END PRIVATE KEY-----\n";
const char kDsaKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBSwIBADCCASsGByqGSM44BAEwggEeAoGBAJ7decP61fpHrcbMkMJAxgO1E4up\n"
    "cywb693/pMbWc4iXSRFdr17TbhzQ1IPUaPiXh8N1HVsBxq+d+Xc2fCIhTueO0VNl\n"
    "J54WVbC20suGbmhaBrCaqsr1WF77K4XG3Tsjm5RjzE8Bm+KCAipQ1ZZvizg63DyE\n"
    "IAkLfsSsD+wdYNa1AhUAyfnlpieHdruUQPSnNbFujxK5X7UCgYBDuzjpSpbnBLRa\n"
    "MTZyB+IC29ADdeoZJU0hhGsaPlSynu66H87IUbYRSdhJAbow2a1Q5qNiHNue9S94\n"
    "Ic/h7TwQZrEX8hj55CxoM2lyohsM75v2TjwWaYlWYuIxIFOPVqcg94RDdCazthgD\n"
    "bASyhkOMkLvT24EuDE/Oo0z8hdtW5QQXAhUAmtsHhuRoi+Op2q8b86FuNFOe1DQ=\n"
    "-----END PRIVATE KEY-----\n";
const char kClientKey[] = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDniMBQd0n5cYdkvFEhUoFJFkmWZ5QfaJPpkZLOsCor2/9H/w0fYyBhK/4AP6QO/NUDy02Lcapty0r4Lg0DPw1lj8c8Hfit219FPQPwN9v+FtErpneI/LLWqFrMgThMfo7+PBbOBtIvUk7rjAb7qyTtGnCbgiHETYMCPIkK4mxWrQ==";

EVP_PKEY* keyFromPem(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  fuzz::require(key != nullptr, "fixture key loads");
  return key;
}

EVP_PKEY* rsaHostKey;
EVP_PKEY* dsaHostKey;
KeyRecord* clientKey;

int login(void*, int kind, const char* user, const char* password, KeyRecord* key, int) {
  if (std::strcmp(user, "demo") != 0) return 1;
  if (kind == SshAuthPassword) return std::strcmp(password, "secret") == 0 ? 0 : 1;
  return keyRecordEqual(key, clientKey) == 1 ? 0 : 1;
}

void ignoreLog(const char*, int, int, uintptr_t) {}

void drain(SshSession* session) {
  char buffer[kSshIoSlice];
  while (sshReadTransportOutput(session, buffer, sizeof buffer) > 0) {
  }
  while (sshReadChannelData(session, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rsaHostKey = keyFromPem(kRsaKey);
  dsaHostKey = keyFromPem(kDsaKey);
  clientKey = keyRecordNew(KeyKindUnspecified);
  const char* cursor = kClientKey;
  fuzz::require(keyRecordParseText(clientKey, &cursor) == 1, "client key parses");
  installSessionChannels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool afterKeyExchange = data[0] & 1;
  const size_t piece = data[1] ? data[1] : size;
  data += 2;
  size -= 2;

  SshSession session;
  sshSessionInit(&session, ignoreLog, 0);
  EVP_PKEY_up_ref(rsaHostKey);
  appendHostKey(&session, rsaHostKey, nullptr);
  EVP_PKEY_up_ref(dsaHostKey);
  appendHostKey(&session, nullptr, dsaHostKey);
  session.authCallback = login;
  drain(&session);
  if (afterKeyExchange) {
    static const char kClientId[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
    sshFeedReceived(&session, kClientId, sizeof kClientId - 1);
    drain(&session);
    fuzz::require(session.state == SshStateKexInit, "identification accepted");
    session.state = SshStateService;
    session.packets.kexRunning = 0;  // our KEXINIT was answered by an exchange that kept "none"
  }
  for (size_t at = 0; at < size && session.state != SshStateClosed; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    sshFeedReceived(&session, data + at, static_cast<int>(n));
    drain(&session);
  }
  sshSessionRelease(&session);
  return 0;
}
