// record_codec.h - how records of files with the data-compression flag are
// stored: every run of NUL bytes becomes a NUL and the run's length, other
// bytes stay as they are.  Entry texts are mostly NUL padding, so records
// shrink to a fraction; a stored record always decodes to the exact bytes
// inserted.
//
// Stored form: varint(record length), then tokens: a byte other than NUL
// stands for itself; NUL followed by varint(n) stands for n NULs (n >= 1).
// Varints are little-endian base-128.
#ifndef RECMGR_RECORD_CODEC_H
#define RECMGR_RECORD_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recmgr {

// Room that EncodeRecord may need for n bytes.
constexpr size_t MaxEncodedLength(size_t n) { return 2 * n + 10; }

// Writes the stored form of in[0..n) to out and returns its length.
size_t EncodeRecord(const uint8_t* in, size_t n, uint8_t* out);

// The record length a stored form announces, or false when it is damaged.
bool DecodedLength(const uint8_t* in, size_t n, size_t* length);

// Decodes into out, which holds exactly `length` bytes (DecodedLength).
// False when the stored form is damaged; never writes past out + length.
bool DecodeRecord(const uint8_t* in, size_t n, uint8_t* out, size_t length);

// Decodes the whole stored form into *out, resized to the record.  False
// when it is damaged or announces more than max_length bytes.
bool DecodeStored(const uint8_t* in, size_t n, size_t max_length, std::vector<uint8_t>* out);

}  // namespace recmgr

#endif  // RECMGR_RECORD_CODEC_H
