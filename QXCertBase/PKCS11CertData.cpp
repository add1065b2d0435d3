// Token files of the PKCS#11 certificate object: one data object per file, labelled with
// the title, holding the content; a cache of the files read (title -> content).
//
// Token files may hold protected data: the log carries titles and sizes, never contents.
#include "PKCS11Cert.h"

#include <algorithm>
#include <map>
#include <new>

#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";

// Longest content one data object takes.
const size_t kMaxFileSize = 0xFFFFFF;

// Stands in for a file's content in log lines: SizeNote(5) gives "<5 bytes>".
std::string SizeNote(size_t n) { return WRX_Format("<%zu bytes>", n); }

}  // namespace

// Walks every data object on the token, one handle at a time, and either collects label and value
// for the cache or, with deleteMode, destroys those whose label equals title. The title plays no
// part when listing. Codes from StatusGuard and PinStage are returned as they are; everything
// later goes through p11_err_to_qx_err.
int PKCS11Cert::EnumAllUkeyFile(bool deleteMode, std::string title) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;

    CK_RV rv;
    for (;;) {
        int stage = PinStage(P11_PIN_OP_ENUM_FILE);
        if (stage != 0) return stage;

        // Each round starts over with a clean rv and an empty found, so results of a failed
        // attempt do not mix with those of the next.
        rv = CKR_OK;
        std::map<std::string, std::string> found;
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
        // Narrows the search to CKO_DATA objects stored on the token, which leaves out
        // certificates, keys and session objects. The 2 is the number of entries in tpl and must
        // change with it.
        rv = P11(&CK_FUNCTION_LIST::C_FindObjectsInit, m_session, tpl, static_cast<CK_ULONG>(2));
        if (rv != CKR_OK) {
            QX_LOG(1, "C_FindObjectsInit lRes:%d", (int)rv);
        } else {
            for (;;) {
                CK_OBJECT_HANDLE obj = 0;
                CK_ULONG count = 0;
                CK_RV fr = P11(&CK_FUNCTION_LIST::C_FindObjects, m_session, &obj, static_cast<CK_ULONG>(1), &count);
                if (fr != CKR_OK || count == 0) {
                    QX_LOG(1, "C_FindObjects lRes:%d", (int)fr);
                    break;
                }
                // First of two calls: with null pointers the module only fills in the lengths. The
                // second call, after the buffers exist, fetches the bytes.
                CK_ATTRIBUTE attrs[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
                rv = P11(&CK_FUNCTION_LIST::C_GetAttributeValue, m_session, obj, attrs, static_cast<CK_ULONG>(2));
                std::vector<unsigned char> label, value;
                if (rv == CKR_OK) {
                    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so adding 1 below would
                    // wrap to 0 and leave no buffer. Such an object ends the search with
                    // CKR_GENERAL_ERROR.
                    if (attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION ||
                        attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                        rv = CKR_GENERAL_ERROR;
                    } else {
                        try {
                            // One byte more than asked keeps data() valid for empty values.
                            label.assign(attrs[0].ulValueLen + 1, 0);
                            value.assign(attrs[1].ulValueLen + 1, 0);
                        } catch (const std::bad_alloc&) {
                            rv = CKR_HOST_MEMORY;
                        }
                    }
                }
                if (rv == CKR_OK) {
                    attrs[0].pValue = label.data();
                    attrs[1].pValue = value.data();
                    rv = P11(&CK_FUNCTION_LIST::C_GetAttributeValue, m_session, obj, attrs, static_cast<CK_ULONG>(2));
                }
                if (rv != CKR_OK) {
                    QX_LOG(1, "C_GetAttributeValue lRes:%d", (int)rv);
                    break;
                }
                // The extra byte is not part of the text: a 4-byte label has a 5-byte buffer and
                // gives 4 characters. The min keeps the length inside the buffer should the second
                // call report a longer one.
                std::string objLabel(reinterpret_cast<const char*>(label.data()),
                                     std::min<size_t>(attrs[0].ulValueLen, label.size() - 1));
                if (deleteMode) {
                    // The continue moves on to the next object after a mismatch, and a successful
                    // destroy also lets the search run on, so all objects found under this label
                    // go, not just the first.
                    if (objLabel != title) continue;
                    rv = P11(&CK_FUNCTION_LIST::C_DestroyObject, m_session, obj);
                    if (rv != CKR_OK) {
                        QX_LOG(1, "C_DestroyObject lRes:%d", (int)rv);
                        break;
                    }
                } else {
                    // Of two objects with one label the first found stays.
                    found.emplace(objLabel, std::string(reinterpret_cast<const char*>(value.data()),
                                                        std::min<size_t>(attrs[1].ulValueLen, value.size() - 1)));
                }
            }
            // Closes the search on every way out of the inner loop. A session holds one object
            // search at a time, so a search left open would make the next C_FindObjectsInit fail.
            P11(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_session);
        }

        if (deleteMode) {
            // Done whether or not the destroy worked: a later GetUkeyFile for this title then has
            // to ask the token again.
            m_UkeyFileMap.erase(title);
        } else {
            // Files read before an error are cached too. Titles already in the cache keep their
            // content, because emplace does not overwrite; a caller that needs fresh content
            // clears the map first, as SetUkeyFile does.
            for (auto& f : found) m_UkeyFileMap.emplace(f.first, std::move(f.second));
            // Only listing reports an empty result as an error. In delete mode a title that
            // matches nothing leaves rv at CKR_OK.
            if (rv == CKR_OK && m_UkeyFileMap.empty()) rv = QX_ERR_NO_TOKEN_FILE;
        }
        // LoginRetry judges from the operation and rv whether to go round again; a repeat runs
        // PinStage and the whole search anew.
        if (!LoginRetry(P11_PIN_OP_ENUM_FILE, rv)) break;
    }
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

// Appends to titles without clearing it, and lists the whole cache, which includes files cached by
// earlier calls. On failure titles is left alone.
int PKCS11Cert::EnumUkeyFile(std::vector<std::string>& titles) {
    int lRes = EnumAllUkeyFile(false, std::string());
    if (lRes == 0)
        for (const auto& f : m_UkeyFileMap) titles.push_back(f.first);
    return lRes;
}

// Answers from the cache when it can, without touching the token, and enumerates only for an
// unknown title. Any enumeration failure is returned as QX_ERR_NO_TOKEN_FILE, with the real code
// only in the log. Content is written on success alone.
int PKCS11Cert::GetUkeyFile(const std::string& title, std::string& content) {
    if (title.empty()) return QX_ERR_EMPTY_PARAM;
    if (m_UkeyFileMap.find(title) == m_UkeyFileMap.end()) {
        int lRes = EnumAllUkeyFile(false, std::string());
        if (lRes != 0) {
            QX_LOG(1, "title:%s, lRes:%d", title.c_str(), lRes);
            return QX_ERR_NO_TOKEN_FILE;
        }
    }
    auto it = m_UkeyFileMap.find(title);
    if (it == m_UkeyFileMap.end()) {
        QX_LOG(1, "title:%s not on the token", title.c_str());
        return QX_ERR_NO_TOKEN_FILE;
    }
    content = it->second;
    return 0;
}

int PKCS11Cert::DeleteUkeyFile(const std::string& title) {
    if (title.empty()) return QX_ERR_EMPTY_PARAM;
    return EnumAllUkeyFile(true, title);
}

// Removes the data objects labelled title except keep, the one just created. A failed destroy does
// not stop the others; the last failure is returned, and CKR_OK when there was nothing to remove.
CK_RV PKCS11Cert::DestroyOtherFiles(const std::string& title, CK_OBJECT_HANDLE keep) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                          {CKA_TOKEN, &onToken, sizeof onToken},
                          {CKA_LABEL, const_cast<char*>(title.data()), static_cast<CK_ULONG>(title.size())}};
    // The label is part of the template here, so the module does the matching that EnumAllUkeyFile
    // does itself in delete mode.
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_FindObjectsInit, m_session, tpl, static_cast<CK_ULONG>(3));
    if (rv != CKR_OK) {
        QX_LOG(1, "C_FindObjectsInit lRes:%d", (int)rv);
        return rv;
    }
    // Handles first: objects are destroyed once the search is over.
    std::vector<CK_OBJECT_HANDLE> older;
    for (;;) {
        CK_OBJECT_HANDLE obj = 0;
        CK_ULONG count = 0;
        if (P11(&CK_FUNCTION_LIST::C_FindObjects, m_session, &obj, static_cast<CK_ULONG>(1), &count) != CKR_OK ||
            count == 0)
            break;
        if (obj != keep) older.push_back(obj);
    }
    P11(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_session);
    for (CK_OBJECT_HANDLE obj : older) {
        CK_RV r = P11(&CK_FUNCTION_LIST::C_DestroyObject, m_session, obj);
        if (r != CKR_OK) {
            QX_LOG(1, "C_DestroyObject lRes:%d", (int)r);
            rv = r;
        }
    }
    return rv;
}

// Creates the new object first and destroys the older ones after that, so a failed creation leaves
// the previous file in place. With CheckWriteFile at its default of 1, the result is then read
// back and compared.
int PKCS11Cert::SetUkeyFile(const std::string& title, const std::string& content, int rights) {
    QX_LOG(1, "title:%s, contentb64:%s, rights:%d", title.c_str(), SizeNote(content.size()).c_str(), rights);
    if (title.empty() || content.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    // One object holds at most kMaxFileSize bytes; a cut file would be a corrupt one.
    if (content.size() > kMaxFileSize) {
        // The limit itself is still accepted: 0xFFFFFF is 16,777,215 bytes, so 16,777,216 is the
        // first size refused. This happens before the PIN stage and before anything is written.
        QX_LOG(1, "content too long, length:%d", (int)content.size());
        return QX_ERR_FILE_DIFFERS;
    }

    CK_RV rv;
    for (;;) {
        int stage = PinStage(P11_PIN_OP_SET_FILE);
        if (stage != 0) return stage;

        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL onToken = CK_TRUE;
        // Only rights == 1 makes the object private, which in PKCS#11 means visible after login
        // only; any other value makes it public.
        CK_BBOOL isPrivate = rights == 1 ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_TOKEN, &onToken, sizeof onToken},
                              {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
                              {CKA_LABEL, const_cast<char*>(title.data()), static_cast<CK_ULONG>(title.size())},
                              {CKA_VALUE, const_cast<char*>(content.data()), static_cast<CK_ULONG>(content.size())}};
        CK_OBJECT_HANDLE handle = 0;
        // A retry after a successful creation makes a second object under the same label;
        // DestroyOtherFiles then removes the earlier attempt's one along with the older files.
        rv = P11(&CK_FUNCTION_LIST::C_CreateObject, m_session, tpl, static_cast<CK_ULONG>(5), &handle);
        if (rv != CKR_OK) {
            QX_LOG(1, "C_CreateObject lRes:%d", (int)rv);
        } else {
            rv = P11(&CK_FUNCTION_LIST::C_SetAttributeValue, m_session, handle, tpl, static_cast<CK_ULONG>(5));
            // The object was made with these very values; a module that keeps the class,
            // token, privacy or value fixed after creation has nothing left to set.
            if (rv == CKR_ATTRIBUTE_READ_ONLY) rv = CKR_OK;
            if (rv != CKR_OK) QX_LOG(1, "C_SetAttributeValue lRes:%d", (int)rv);
        }
        // The new object replaces the title's older ones: left in place, the first of them
        // would be read back instead of what was just written.
        if (rv == CKR_OK) rv = DestroyOtherFiles(title, handle);

        if (rv == CKR_OK) {
            int checkWrite = 1;
            WRX_GetConfigByKey(kSection, "CheckWriteFile", checkWrite, 1);
            if (checkWrite == 1) {
                // Read back on a fresh session.
                std::string savedPin = GetPin();
                // The PIN was copied out first, so that the reopened session can be verified
                // without asking the user. It is wiped as soon as it has been used.
                CloseSession();
                Init();
                if (!savedPin.empty()) {
                    ULONG retry = 0;
                    VerifyPin(savedPin, &retry);
                }
                QXWipeString(savedPin);
                // Without this GetUkeyFile could answer from the cache, and the comparison would
                // say nothing about the token.
                m_UkeyFileMap.clear();
                std::string readBack;
                int readRes = GetUkeyFile(title, readBack);
                if (readRes == 0 && readBack.compare(content) == 0) {
                    QX_LOG(1, "0 == lRes && 0 == strContentTmp.compare(content)");
                    rv = CKR_OK;
                } else {
                    QX_LOG(4, "lRes:%d, strContentTmpB64:%s", readRes, SizeNote(readBack.size()).c_str());
                    // A failed read and differing content end in the same code; the log line tells
                    // them apart by readRes and size.
                    rv = QX_ERR_FILE_DIFFERS;
                }
            }
        }
        if (!LoginRetry(P11_PIN_OP_SET_FILE, rv)) break;
    }
    // Dropped whatever the outcome, so the next read comes from the token and not from content
    // this call may have replaced.
    m_UkeyFileMap.clear();
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}
