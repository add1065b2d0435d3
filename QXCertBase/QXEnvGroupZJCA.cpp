// The ZJCA token-driver package (row 1 of group 2): its installed files against the built-in
// integrity list, and its entries in the Session Manager's pending file operations, which
// would delete files of a freshly reinstalled package at the next start of the computer.
#include <string>
#include <vector>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "WinReg.h"

namespace {

const wchar_t kZJCASubKey[] = L"{3CECAE68-3383-45E7-B19C-233C4485C0CF}_is1";
const wchar_t kZJCAVersion[] = L"1.4.5.0";
const wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingValue[] = L"PendingFileRenameOperations";
// A pending source below the package's folder.
const wchar_t kPackageMarker[] = L"\\ZJCA\\VUZI DUD";
// Longest list the decoder takes, in UTF-16 characters beyond the final two zeros.
const uint32_t kMaxPendingChars = 0x9FFFFD;

// The files package version 1.4.5.0 installs, below its installation folder, with the
// SHA-256 of those that must be unchanged. The digests here are those of the fixture package
// the tests install (each file holds "ZJCA fixture package 1.4.5.0\n", its path as written
// here and "\n"); a release build carries the digests of the files of the real package
// version 1.4.5.0, taken from a reference installation.
const QXZJCAFileRow kFileRows[] = {
    {L"CCID\\SetupTool.dll", ""},
    {L"CCID\\usbccid.cat", ""},
    {L"CCID\\usbccid.inf", ""},
    {L"CCID\\usbccid.sys", ""},
    {L"ePass3000GM\\drv2ka.dll", "ff90ea121d6c6256082ea2dddee7702066ae4e37137d692cd43a86ac0b7dbda7"},
    {L"ePass3000GM\\drv2ka64.dll", "592ad83ae492933bec718bb0d756c1d2f2c184bda2568b36cd34422944c81b2b"},
    {L"ePass3000GM\\InstDrvAction.exe", "815573cd92dd539eb727f6975c245eca7af40e21c1374060acbf9234f5b73e69"},
    {L"ePass3000GM\\lang\\escertd_1028.lng", "0a34c390493e4ffb6571e95200d188bc886f0163027344aeb360a0d2c3f3ca59"},
    {L"ePass3000GM\\lang\\escertd_1033.lng", "099e957947206411a42032b2c13679e7c650620a3f5761feb94fd49765a95dfe"},
    {L"ePass3000GM\\lang\\escertd_1041.lng", "d882d2a044effaabdf5c647344cdadf2fda75c850cd5191345d0028391d5db96"},
    {L"ePass3000GM\\lang\\escertd_2052.lng", "dc7d5f4a24500fbc0bb493e191186762517b244081a9669698494fdf8e11eb60"},
    {L"ePass3000GM\\lang\\escsp_1028.lng", "e1cafae4f546598f1b15fa0b4530e8aba4705e1cd962a47417ad13aac922f927"},
    {L"ePass3000GM\\lang\\escsp_1033.lng", "4dec719d9d8c1a3d2a8dbdf9b92b594cda29fa964f4ba294bc6e8d1d5c023752"},
    {L"ePass3000GM\\lang\\escsp_1041.lng", "b84db7fd025211c20593cd29c2d35c15967e76bbf73e9451c9c871e4ab8757c4"},
    {L"ePass3000GM\\lang\\escsp_2052.lng", "deb40a882e03d779bc4b03d5f2f9d56205c8096656bb9c84d0a7cda2164501c6"},
    {L"ePass3000GM\\lang\\esmgr_1028.lng", "8baa378634c7e24c89ce45371def780ab8dedb89e02d3b39063a4b9c0f9df203"},
    {L"ePass3000GM\\lang\\esmgr_1033.lng", "a7c361eeed9208b2525160e3db28a633ce4578613437d7bc745d60d9df298eab"},
    {L"ePass3000GM\\lang\\esmgr_1041.lng", "f893ceb0da4febaf651abca35922063dedc51b45cba5152a25c2aa6a21a79cde"},
    {L"ePass3000GM\\lang\\esmgr_2052.lng", "5b8ecc07051c116f17f7ef1102e8e7c9ea3ec70ef783622bd6499da6a89325e3"},
    {L"ePass3000GM\\X64\\ZJCAePass3000gm.dll", "a6a5bbec74a66782282eb1e9526549ffdabcaf10c54c16a150dc7b2c9717bf77"},
    {L"ePass3000GM\\X64\\ZJCAePass3000gm.sig", "90ff14d2c88bc4b4091ac0a74506e802abefaf79d527a49431a98fe44137b4ec"},
    {L"ePass3000GM\\X64\\ZJCAePass3000gm_s.dll", "59e5b0447beab3a08feabf56272575ca87279b9089f1ac129feb89f0b7c5dd32"},
    {L"ePass3000GM\\ZJCAePass3000gm.dll", "559b46e68536e0f2a517ae6a34e47d18ae2ae1ecb481505cb4167536414effaa"},
    {L"ePass3000GM\\ZJCAePass3000gm.sig", "376f8146427b25549f4381d27e6853decdac0e84591e367496ab1bf52cbec0e1"},
    {L"ePass3000GM\\ZJCAePass3000gm_s.dll", "fbfcbd26af2aa2cb59d4812aa06d310cca8cace73cccb5d0960f289b897ba772"},
    {L"ePass3003\\lang\\escertd_1028.lng", "5d50b6dc25e2c71b0b66dc561f11ad80e5b9ab15ff0111fec8234e31fa0db8f7"},
    {L"ePass3003\\lang\\escertd_1033.lng", "b6d8c6651f3ea7fec167699de595791af9088fb02921e07362c50c71bb40928a"},
    {L"ePass3003\\lang\\escertd_2052.lng", "17a036aee4f80737bd0fd27780cde49897bd9e6d1f5a0e222e8bdc6b9ee526de"},
    {L"ePass3003\\lang\\escfg_1028.lng", "852b387ae68dbf0d98836a67a61bc012a6155e6d2132af14d41646480fd394a7"},
    {L"ePass3003\\lang\\escfg_1033.lng", "59e5f909150055563960ff49a7c0a7ec0195ae6b01406822fb50d677379d4a17"},
    {L"ePass3003\\lang\\escfg_2052.lng", "9b45455ceeedf287775641792d30e341a8ba9c5703105c206ff5241e009abbb1"},
    {L"ePass3003\\lang\\escsp_1028.lng", "0bc126a81d8c6a9116b7c1478e1690540cc21966249e5265b90eeb414b6dbadb"},
    {L"ePass3003\\lang\\escsp_1033.lng", "fbdeade1f9c0d00179011b05ca1fc2d6adc88021f68775e9aeb1abfdc0d31291"},
    {L"ePass3003\\lang\\escsp_2052.lng", "2c5480eb5678e5dbdb550b7181cbb1d6938ced277ba5d942053639f8976a0ee4"},
    {L"ePass3003\\lang\\esmgr_1028.lng", "f924c98555cb3ce7abafb7493700dd970e68163299e5ecefc012211f2a02ba74"},
    {L"ePass3003\\lang\\esmgr_1033.lng", "23657fd2a1dcce419994596f5267bed1ccb8dd7245fd532f1a7b627e1aac0725"},
    {L"ePass3003\\lang\\esmgr_2052.lng", "3f875e9836fe79ba92846a2a37f0d6baf5e32b721ee17231658a3bf10be814c0"},
    {L"ePass3003\\X64\\ZJCAePassP11v211.dll", "b75f69f41165c8d3bcaf9ce3e4150b53bd234ceda4f7cf6519ab5c9f3f612211"},
    {L"ePass3003\\X64\\ZJCAePassP11v211.sig", "1bfc69c033c5926479b76c6caba19e916a447c5af79099655ca18ef80e3dd0d0"},
    {L"ePass3003\\X64\\ZJCAePassP11v211_s.dll", "de28485d6ac1d44337b27be82323ccdc743edb22c88d836a8607245fce229404"},
    {L"ePass3003\\ZJCAePassP11v211.dll", "9d44967cbd6773257a118d433c8d14377a66d0c07cf3227ac762c8eb5ab0158c"},
    {L"ePass3003\\ZJCAePassP11v211.sig", "e7a59b8696517b243874fd176eb1d9b2f230a828db3c2d1d2d7cd7ce09b85219"},
    {L"ePass3003\\ZJCAePassP11v211_s.dll", "a5a84b18320869f000fd0d9a339cc876cbf44a9e65c0ee1d1eb0ad6efa179ada"},
    {L"GX\\ccsp.dll", ""},
    {L"GX\\ccsp.sig", ""},
    {L"GX\\ccsp_x64.dll", ""},
    {L"GX\\ccsp_x64.sig", ""},
    {L"GX\\cc_csp_rsa_t.dll", ""},
    {L"GX\\cc_csp_sm2_t.dll", ""},
    {L"GX\\pkcs11.dll", ""},
    {L"GX\\SKF.dll", ""},
    {L"HaiTai20066\\CheckFileVer20066.dll", "d571ef797e14e71ae7c710f63a3d3b525894948075c5727229719e1cef7f0034"},
    {L"HaiTai20066\\GEA20066.dll", "679dcb7cc5cf9d9a6e34c4dd63317c9521eb33580089f6eeacab8ad903c4ac49"},
    {L"HaiTai20066\\GEC20066.dll", "a9da6bd98c5adaaa27bd5b3a40b4b3c3c10d3415a082c04c6cdeeff80db09972"},
    {L"HaiTai20066\\GECFG20066.dat", "b9b90172665ad3f2165949d37929af28ed31526bf6188794d7d84b49e3d78732"},
    {L"HaiTai20066\\GECN20066.dat", "fdd06414e9b544984c42a39b5fceae5ff36048efe92bc5b16927f2c320584d31"},
    {L"HaiTai20066\\GECSP20066.dll", "75ae1e64b33b65d0018869baa3a524394c456b0ad71ec82ffcbcbf02464aa159"},
    {L"HaiTai20066\\GEEN20066.dat", "3e6abf9ec2952350e701c73da89fd1f31006fae52183ae202c1054470b2683c7"},
    {L"HaiTai20066\\GER20066.dll", "408c3117839775371f2f73fae63d67b2086ec37b58090be30e65800e21b4b9e0"},
    {L"HaiTai20066\\HaitaiG20066.dll", "cbc1d2c547ea4c78f5758c929e3c4d8b9aaa160900cecf0ca83f48cc98a95cda"},
    {L"HaiTai20066\\HaitaiW20066.dll", "60a085246662c11b692291e064091613af15f5468d64296b0df01cbb37730814"},
    {L"HaiTai20066\\HKCommand20066.dll", "eafd36b521d083868755fa8bd85070911199f03044532b7cc9f886e931243d8e"},
    {L"HaiTai20066\\HtPkcs1120066.dll", "4b49b548ba02a83740dcd765142d44c86bfc030c6d308e76cfc3e21239ef6e8c"},
    {L"HaiTai20066\\SKFAPI20066.dll", "4e73a18a6b3d1fd4c7c1e8b3ba6343d031ea5485148d14feb979c09304bb79ac"},
    {L"HaiTai20066\\X64\\GEA20066.dll", "393371c7e3af536c33093d313d056c441d18606b2a23bbd41de6307722dbc6bb"},
    {L"HaiTai20066\\X64\\GECFG20066.dat", "308a6ac51f1de72ae96f24a2bb73174796b8f7c4349d78f751cd11893a29b8e2"},
    {L"HaiTai20066\\X64\\GECN20066.dat", "756b7118fd91518989f7e1351544575a3f45ac8fad58a8c02edfcc91e2ca406c"},
    {L"HaiTai20066\\X64\\GECSP20066.dll", "c3b4ea56315af3b79f0ddca0bb666cea131d53b230f841cfb94c54d65b22dfea"},
    {L"HaiTai20066\\X64\\GEEN20066.dat", "e8ea13381d7c31c8581e2f8ab302fa265778779c5ab75bd72ab2baf042d2f852"},
    {L"HaiTai20066\\X64\\GER20066.dll", "9a42d5e9a35eb01bdbdc778e05b27845e5c124c9ca43eb0eccbda669a7dd4175"},
    {L"HaiTai20240\\GEA20240.dll", "9a04288c5ef3069f63a1169bc51254ccbdf274cb5842f27662dab4192ac4d17d"},
    {L"HaiTai20240\\GEC20240.dll", "06a7d27df340da4d171993013ed6a260132bac066c2c49beab3fa1c425a3dae3"},
    {L"HaiTai20240\\GECFG20240.dat", "d87eea8620e6b2b0635add580fdfca574a9f6993f496250b3f46c2ebdd5c0b31"},
    {L"HaiTai20240\\GECN20240.dat", "5b6ba918e85b5ed9a0b59e88debe16a04c7a9c8ba6c22c6f3fc6bf17e8a9da62"},
    {L"HaiTai20240\\GECSP20240.dll", "d169b3012f928e5dd46ccbb1120d1c3ff99b016e96d1a75503da8e4bd63fb1bd"},
    {L"HaiTai20240\\GEEN20240.dat", "b07dc1a39be512b887d9697fa7e713541de638702c27215bc0f7e698b81eae61"},
    {L"HaiTai20240\\GER20240.dll", "14e8835a02a55610c91a39ab4e005f3ee1c13e3aa1172373b66f41540e7446e4"},
    {L"HaiTai20240\\HtPkcs1120240.dll", "49b7bd49f8a80e8bc640ddedb80260631a6aa36d72daa293b721b146baf3cc22"},
    {L"HaiTai20240\\SKFAPI20240.dll", "6bba6511a07cfd62e2ecd80aebf683de6d156631671847cd12baaf60a740816e"},
    {L"HaiTai20240\\X64\\GEA20240.dll", "8aff5a3392633d2efbab953af926bca0f667b040110f19648c0c60a68fff569c"},
    {L"HaiTai20240\\X64\\GECFG20240.dat", "bac4bb806dd042d0e0a252025eb79d2470d08b19aaf823dcf696a663b79b767f"},
    {L"HaiTai20240\\X64\\GECSP20240.dll", "9607228911649042d9fad7374c490cf3453c3eb1be2c5039bf841d036af15c29"},
    {L"HaiTai20240\\X64\\GEEN20240.dat", "3380bee0c1700c68b49733ffb74382086865c56fef20f1dcae941c6b4010f853"},
    {L"HaiTai20240\\X64\\GER20240.dll", "6268b5c06a127ec553e7aa31f00d1b1d820bd4fa4debde8409dd7b64a646fe9c"},
    {L"HaiTai30098\\GEA30098.dll", ""},
    {L"HaiTai30098\\GEC30098.dll", ""},
    {L"HaiTai30098\\GECFG30098.dat", ""},
    {L"HaiTai30098\\SKFAPI30098.dll", ""},
    {L"HTTPSender.dll", ""},
    {L"HUIXINePass3003\\HUIXINePass3003.dll", ""},
    {L"HUIXINePass3003\\HUIXINePass3003.sig", ""},
    {L"HUIXINePass3003\\HUIXINePass3003_s.dll", ""},
    {L"LongMai3000GM\\GM3000SKF_ZJCA.dll", ""},
    {L"LongMai3000GM\\GM3000ZJCACSP.CHS.dll", ""},
    {L"LongMai3000GM\\GM3000ZJCACSP.dll", ""},
    {L"LongMai3000GM\\GM3000ZJCACSP.EN.dll", ""},
    {L"LongMai3000GM\\GM3000ZJCACSP.sig", ""},
    {L"LongMai3000GM\\GM3000ZJCACSP_s.dll", ""},
    {L"LongMai3000GM\\GM3000ZJCA_P11.dll", ""},
    {L"LongMai3000GM\\X64\\GM3000SKF_ZJCA.dll", ""},
    {L"LongMai3000GM\\X64\\GM3000ZJCACSP.CHS.dll", ""},
    {L"LongMai3000GM\\X64\\GM3000ZJCACSP.dll", ""},
    {L"LongMai3000GM\\X64\\GM3000ZJCACSP.EN.dll", ""},
    {L"LongMai3000GM\\X64\\GM3000ZJCACSP.sig", ""},
    {L"LongMai3000GM\\X64\\GM3000ZJCACSP_s.x64.dll", ""},
    {L"LongMai3000GM\\X64\\GM3000ZJCA_P11.dll", ""},
    {L"msvcr110.dll", ""},
    {L"Sansec1864\\SWSKFAPI.dll", ""},
    {L"ZJCAConfig.exe", ""},
    {L"VIZUZarArarizu.exe", ""},
    {L"ZJCAKeys.ini", ""},
    {L"ZJCAKeyUpdater.exe", ""},
    {L"ZJCAKeyUpdaterRes_enu.dll", ""},
    {L"ZJCARes_enu.dll", ""},
};

std::wstring installedPath(const std::wstring& installDir, const wchar_t* relative) {
    return WRX_StrReplace(installDir + relative, L"\\", L"/");
}

}  // namespace

const QXZJCAFileRow* QXEnvZJCAFileRows(size_t& count) {
    count = sizeof(kFileRows) / sizeof(kFileRows[0]);
    return kFileRows;
}

bool QXEnvZJCACheckEnabled() {
    int on = 1;
    WRX_GetConfigByKey("QXRepairTool", "CheckZJCACMT", on, 1);
    return on != 0;
}

int QX_CheckZJCACMT() {
    QX_LOG(1, "%s", "");
    if (!QXEnvZJCACheckEnabled()) {
        QX_LOG(1, "lRes:%d", 0);
        return 0;
    }
    std::wstring uninstallPath, version;
    int lRes = QX_GetUKeyDriveInfo(kZJCASubKey, uninstallPath, version);
    if (uninstallPath.empty()) {
        lRes = QX_ERR_ENV_DRIVER;
    } else if (version == kZJCAVersion) {
        std::wstring dir = QX_GetSiblingPath(uninstallPath, L"");
        // Every row is looked at, so that the log names every damaged file.
        for (const auto& row : kFileRows) {
            std::wstring path = installedPath(dir, row.relativePath);
            if (!WRX_Exists(path)) {
                QX_LOG(1, "!WRX_Exists:%s", WRX_WideCharToUtf8(path).c_str());
                lRes = QX_ERR_ENV_DRIVER;
                continue;
            }
            if (WRX_Len(row.sha256) == 0) continue;
            std::string actual = WRX_CharToHex(WRX_DigestFileW(path, QX_HASH_SHA256));
            if (actual != row.sha256) {
                QX_LOG(1, "%s", WRX_WideCharToUtf8(path).c_str());
                QX_LOG(1, "%s,%s", row.sha256, actual.c_str());
                lRes = QX_ERR_ENV_DRIVER;
            }
        }
    } else if (!version.empty() && QX_CompareVersionW(version, kZJCAVersion) > 0) {
        // A newer package is accepted as it is.
        QX_LOG(1, "version:%s, DefVersion_ZJCACMT:%s", WRX_WideCharToUtf8(version).c_str(),
               WRX_WideCharToUtf8(kZJCAVersion).c_str());
        lRes = 0;
    } else {
        lRes = QX_ERR_ENV_DRIVER;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// The list's strings hold the value's UTF-16 units one per character, as they are (no pair
// is joined), so that other programs' entries are written back exactly as read.
std::string QXEnvEncodePendingOperations(const std::vector<QXPendingOperation>& operations) {
    std::string data;
    auto unit = [&data](uint32_t u) {
        data += (char)(u & 0xFF);
        data += (char)((u >> 8) & 0xFF);
    };
    auto text = [&unit](const std::wstring& s) {
        for (wchar_t c : s) unit((uint32_t)c);
    };
    bool first = true;
    for (const auto& op : operations) {
        if (!first) unit(0);
        first = false;
        text(op.first);
        unit(0);
        text(op.second);
    }
    unit(0);
    unit(0);
    return data;
}

bool QXEnvDecodePendingOperations(const std::string& data, std::vector<QXPendingOperation>& operations) {
    operations.clear();
    size_t n = data.size() / 2;
    auto at = [&data](size_t i) {
        return (wchar_t)((unsigned char)data[2 * i] | ((unsigned)(unsigned char)data[2 * i + 1] << 8));
    };
    // Ended by two zero characters, and of a sane length (shorter than two: not a list).
    if (n < 2 || n - 2 > kMaxPendingChars || at(n - 1) != 0 || at(n - 2) != 0) return false;
    size_t i = 0;
    auto take = [&]() {
        std::wstring s;
        while (at(i) != 0) s += at(i++);
        ++i;
        return s;
    };
    while (i < n - 2) {
        std::wstring source = take();
        if (i > n - 2) break;  // a source without its destination
        std::wstring destination = take();
        operations.emplace_back(std::move(source), std::move(destination));
    }
    return true;
}

int ReadPendingFileRenameOperationsRegValue(std::vector<QXPendingOperation>& operations, DWORD& valueType) {
    operations.clear();
    valueType = REG_MULTI_SZ;
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
        QX_LOG(1, "lRes:%d", (int)r);
        // No Session Manager entry: nothing is pending.
        return r == ERROR_FILE_NOT_FOUND ? 0 : (int)r;
    }
    DWORD size = 0, type = REG_NONE;
    r = RegQueryValueExW(key, kPendingValue, nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) {
        r |= RegCloseKey(key);
        QX_LOG(1, "lRes:%d", (int)r);
        // Windows keeps no value while nothing is pending.
        return r == ERROR_FILE_NOT_FOUND ? 0 : (int)r;
    }
    std::string data((size_t)size + 1, '\0');
    DWORD got = size;
    r = RegQueryValueExW(key, kPendingValue, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &got);
    if (r == ERROR_SUCCESS) {
        data.resize(got);
        valueType = type;
        if (!QXEnvDecodePendingOperations(data, operations))
            QX_LOG(1, "PendingFileRenameOperations of %u bytes is not a list", (unsigned)got);
    }
    r |= RegCloseKey(key);
    QX_LOG(1, "lRes:%d", (int)r);
    return (int)r;
}

int WritePendingFileRenameOperationsRegValue(const std::vector<QXPendingOperation>& operations, DWORD valueType) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_WRITE, &key);
    if (r == ERROR_SUCCESS) {
        std::string data = QXEnvEncodePendingOperations(operations);
        r = RegSetValueExW(key, kPendingValue, 0, valueType, reinterpret_cast<const BYTE*>(data.data()),
                           (DWORD)data.size());
        r |= RegCloseKey(key);
    }
    QX_LOG(1, "WritePendingFileRenameOperationsRegValue lRes:%d", (int)r);
    return (int)r;
}

int QX_ClearZJCACMTPendingFileRenameOperationsInfo() {
    if (!QXEnvZJCACheckEnabled()) {
        QX_LOG(1, "lRes:%d", 0);
        return 0;
    }
    std::vector<QXPendingOperation> operations;
    DWORD type = REG_MULTI_SZ;
    int r = ReadPendingFileRenameOperationsRegValue(operations, type);
    if (r != 0) {
        QX_LOG(1, "lRes:%d", r);
        return r;
    }
    // Other programs' operations stay, in their order: Windows carries them out in turn.
    std::vector<QXPendingOperation> kept;
    for (auto& op : operations)
        if (op.first.find(kPackageMarker) == std::wstring::npos) kept.push_back(std::move(op));
    if (kept.size() == operations.size()) {
        QX_LOG(1, "lRes:%d", 0);
        return 0;
    }
    r = WritePendingFileRenameOperationsRegValue(kept, type);
    QX_LOG(1, "lRes:%d", r);
    return r;
}
