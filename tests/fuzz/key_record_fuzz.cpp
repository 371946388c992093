// Fuzz target: SSH public-key records. The input is read as three SSH strings (a key blob,
// a signature blob, the signed data); a key that decodes is encoded again and must decode
// to an equal key, and the signature is verified with it. The whole input is also read as
// public-key text ("ssh-rsa AAAA...") and as base64.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ssh/key_record.h"
#include "ssh/wire_buffer.h"

using namespace ornix;

namespace {

void fuzzBlobs(const uint8_t* data, size_t size) {
  WireBuffer in;
  wireInit(&in);
  wirePutBytes(&in, data, static_cast<uint32_t>(size));
  uint32_t blobLength = 0, signatureLength = 0;
  char* blob = wireGetString(&in, &blobLength);
  char* signature = wireGetString(&in, &signatureLength);
  if (blob) {
    KeyRecord* key = keyRecordFromBlob(reinterpret_cast<uint8_t*>(blob), blobLength);
    if (key) {
      uint8_t* encoded = nullptr;
      uint32_t encodedLength = 0;
      if (keyRecordToBlob(key, &encoded, &encodedLength) != 0) {
        KeyRecord* again = keyRecordFromBlob(encoded, encodedLength);
        fuzz::require(again && keyRecordEqual(key, again) == 1, "key blob round trip");
        keyRecordFree(again);
        std::free(encoded);
      }
      if (signature) {
        PeerCompat compat;
        const int verdict = keyRecordVerify(key, reinterpret_cast<uint8_t*>(signature), signatureLength,
                                            wirePtr(&in), wireLength(&in), &compat);
        fuzz::require(verdict >= -1 && verdict <= 1, "verification result");
      }
      keyRecordFree(key);
    }
  }
  wireFreeString(blob, blobLength);
  wireFreeString(signature, signatureLength);
  wireFree(&in);
}

void fuzzText(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KeyRecord* record = keyRecordNew(KeyKindUnspecified);
  const char* cursor = text.c_str();
  if (keyRecordParseText(record, &cursor) == 1)
    fuzz::require(cursor >= text.c_str() && cursor <= text.c_str() + std::strlen(text.c_str()), "cursor in text");
  keyRecordFree(record);

  std::vector<uint8_t> decoded(size / 2 + 1);  // tighter than the text may need: the bound must hold
  fuzz::require(base64Decode(decoded.data(), text.c_str(), static_cast<int>(decoded.size())) <=
                    static_cast<int>(decoded.size()), "base64 within the output");
  base64DecodeWord(text.c_str(), decoded.data(), static_cast<int>(decoded.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzBlobs(data, size);
  fuzzText(data, size);
  return 0;
}
