// MD5 digests of files and buffers.
//
// Two ways of taking a file's digest and size in one pass:
//  - MD5FileByNativeEx: our own RFC 1321 routines, 1024-byte reads;
//  - MD5FileByStreamEx: OpenSSL's streaming digest.
// Both give the same digest and size for the same file. The scanner tries the
// native one first and falls back to the streaming one.
//
// Files are opened by path without blocking: a FIFO, socket or device counts
// as a file that cannot be opened.
//
// Digest texts are always 32 lower-case hex characters. Every call has its own
// context and file handle: all functions are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// The MD5 context of RFC 1321.
struct MD5Context {
  uint32_t state[4];  // A, B, C, D
  uint32_t count[2];  // number of input bits, modulo 2^64, low word first
  unsigned char buffer[64];
};

// ---- RFC 1321 routines (C-style, exported as plain functions) ----

// Sets the initial state and a zero count.
void MD5Init(MD5Context* ctx);
// Adds `len` bytes to the digest.
void MD5Update(MD5Context* ctx, const unsigned char* input, size_t len);
// Pads, writes the 16-byte digest and clears the whole context to zero.
void MD5Final(unsigned char digest[16], MD5Context* ctx);

// Digest of the file in 1024-byte reads. Returns the number of bytes read, or
// -1 when the file cannot be opened. A read error ends the digest early, like
// the end of the file.
int64_t MD5FileExt(const char* path, unsigned char digest[16]);
// Like MD5FileExt; returns 0, or -1 when the file cannot be opened.
int MD5File(const char* path, unsigned char digest[16]);
// Adds the whole file to `ctx`; 0, or -1 when the file cannot be opened.
int MD5FileUpdateFile(MD5Context* ctx, const char* path);
// Adds the text without its terminating zero.
void MD5UpdaterString(MD5Context* ctx, const char* text);
// Digest of a zero-terminated text.
void MDString(const char* text, unsigned char digest[16]);

// ---- Digest and size of a file ----

struct FileDigest {
  std::string MD5;   // 32 lower-case hex characters
  int64_t Size = 0;  // bytes digested
};

// "Open File Error": made once, compared by identity.
const Error& ErrOpenFile();

// Own routines. Fails with ErrOpenFile() when the file cannot be opened; a
// read error part-way yields the digest and size of the bytes read.
Result<FileDigest> MD5FileByNativeEx(const std::string& path);

// OpenSSL's streaming MD5. Fails with the system's open error (and an empty
// digest) when the file cannot be opened; a read error part-way yields the
// digest and size of the bytes read, without an error.
Result<FileDigest> MD5FileByStreamEx(const std::string& path);

// Digest and size of the whole file behind an open descriptor, read with
// pread from offset 0, so the descriptor's file offset is left unchanged and
// the caller can go on using it (one open per scanned file). A read error
// part-way yields the digest and size of the bytes read; an error is
// returned only when the descriptor cannot be read at all (e.g. -1).
Result<FileDigest> MD5FromFd(int fd);

// 32 lower-case hex characters of a 16-byte digest.
std::string MD5Hex(const unsigned char digest[16]);

// Incremental digest over the own routines, for data already in memory.
// Not copyable across threads while in use; one object per digest.
class Md5 {
 public:
  Md5() { MD5Init(&ctx_); }
  void Update(std::string_view data);
  void Update(const void* data, size_t len);
  // Ends the digest and returns its hex text; the object then starts afresh.
  std::string HexDigest();
  // Bytes added since the last start.
  int64_t Size() const { return size_; }

 private:
  MD5Context ctx_;
  int64_t size_ = 0;
};

// Hex digest of a buffer.
std::string Md5Hex(std::string_view data);

}  // namespace kx
