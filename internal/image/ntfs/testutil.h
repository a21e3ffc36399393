// Shared helpers of the ntfs tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs::testutil {

// The folder of NTFS test volumes (made once per build by make_volumes.py).
// Fails the calling test with what to install when a tool is missing.
std::string Volumes();
// The wimlib chunk helper, or "" (with a test failure) when it was not built.
std::string WimChunk();
std::string TempDir();

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& data);

// Test data of several kinds, reproducible from the seed.
std::vector<uint8_t> TextData(std::mt19937& rng, size_t n);
std::vector<uint8_t> BinaryData(std::mt19937& rng, size_t n);
std::vector<uint8_t> RandomData(std::mt19937& rng, size_t n);
// Catalog entries of n files: spread record numbers, one parent, sizes from
// negative up, every ninth a reparse point with a tag.
std::vector<Info> SampleInfos(size_t n);

}  // namespace quorvane::ntfs::testutil
