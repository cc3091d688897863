#pragma once

#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/cdb/system_data.h"

namespace vela::cdb::api {

/**
 * Reads the JSON system list that the cloud database serves (and that a file:// URL names):
 *
 *   { "systems": [ { "id": "<system id>", "authKey": "<key>", "mediatorEnabled": true }, ... ] }
 *
 * A bare array of records is accepted too. In each record "id" and "authKey" are non-empty strings
 * and "mediatorEnabled", when present, is a boolean (absent: false); other members are ignored.
 * The whole list is refused when any record breaks these rules, so that a half-read list never
 * replaces a good one. Records keep their order, duplicates included.
 */
class SystemListParser
{
public:
    /** Documents at most this size are read (16 MiB). */
    static constexpr int kMaxDocumentSize = 16 * 1024 * 1024;

    /**
     * Parses `json` into `systems` (replacing its content). False, with the reason in `errorText`
     * (never containing a key) and `systems` untouched, when the document is not a valid list.
     */
    static bool parse(const QByteArray& json, std::vector<SystemData>* systems, QString* errorText);
};

} // namespace vela::cdb::api
