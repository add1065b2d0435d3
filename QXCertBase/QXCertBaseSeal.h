// Helpers of the certificate's seal list: seal-type numbering, raw seals read from a token
// and the token's local seal list file.
#pragma once

#include <string>
#include <vector>

#include "QXServerApi.h"   // _seal_Info_s

// Seal type of the records (server and seal numbering) to the type callers see.
int QX_ConvSealType(int sealType);

// Fills a record from the raw seal in its sealDataB64 (national-standard layout first, then
// the older one): type, esID, name, picture (width and height in pixels at 96 dpi) and
// sealVersion. 0, or 10001 when the data is no seal (the record is then left as it was).
int DecodeRawSeal(_seal_Info_s& seal);

// Appends the seals of a local seal list {"seals": [text, ...]}: XML seal descriptions as
// decoded records, anything else as raw seals (sealDataType 1). Other content: nothing.
void ParseLocalSealList(const std::string& content, std::vector<_seal_Info_s>& seals);
