// What an update must be before Murmex trusts it: the signed manifest, the version order, the
// archive's digest, the bundle's signature and validation, and scripts/sign-update's output.

#include "UpdateSigning.h"
#include "updates/BundleValidation.h"
#include "updates/CodeSignature.h"
#include "updates/UpdateSecurity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <elf.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>

using BundleChange = std::function<void(const QDir &)>;
Q_DECLARE_METATYPE(BundleChange)

namespace {

const QString offered = QStringLiteral("1.2.4"); // the version the tests' updates carry

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char &byte : bytes)
        byte = char(generator.generate());
    return bytes;
}

void writeFile(const QString &path, const QByteArray &content, QIODevice::OpenMode mode = QIODevice::Truncate)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | mode) && file.write(content) == content.size(), qPrintable(path));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A JSON object written member by member, so that a key may appear twice or in any spelling.
QByteArray jsonObject(const QList<std::pair<QByteArray, QByteArray>> &members)
{
    QByteArrayList written;
    for (const auto &[key, value] : members)
        written.append('"' + key + "\":" + value);
    return '{' + written.join(',') + '}';
}
QByteArray jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

class UpdateSecurityTest : public QObject {
    Q_OBJECT

    UpdateSigning::Key key = UpdateSigning::testKey();
    UpdateTrust trust = UpdateSigning::testTrust();

private slots:
    // Every manifest the feed could answer with, the trusted key and P-256 given.
    void manifest_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QByteArray>("trustedKey"); // empty: the test key
        const QString url = trust.downloadURL(offered);
        const QByteArray digestBytes = QCryptographicHash::hash("archive", QCryptographicHash::Sha512);
        const QString digest = QString::fromLatin1(digestBytes.toBase64());
        const auto sig = [&](const QByteArray &signature) { return jsonString(QString::fromLatin1(signature.toBase64())); };
        const auto signedWith = [&](const UpdateSigning::Key &signer, const QString &v, const QString &u, const QString &d) {
            return UpdateSigning::manifestJSON(UpdateSigning::signedManifest(signer, v, u, d));
        };
        const auto good = [&](const QString &u = {}, const QString &d = {}) {
            return signedWith(key, offered, u.isEmpty() ? url : u, d.isEmpty() ? digest : d);
        };
        const QByteArray goodSig = sig(UpdateSigning::signDER(key, UpdateSigning::manifestMessage(offered, url, digest)));
        const auto members = [&](const QByteArray &versionValue = {}) {
            return QList<std::pair<QByteArray, QByteArray>>{{"version", versionValue.isEmpty() ? jsonString(offered) : versionValue},
                                                            {"url", jsonString(url)},
                                                            {"sha512", jsonString(digest)},
                                                            {"sig", goodSig}};
        };
        const auto withSig = [&](const QByteArray &message) {
            auto list = members();
            list[3].second = sig(UpdateSigning::signDER(key, message));
            return jsonObject(list);
        };
        const auto row = [](const char *label, const QByteArray &document, bool accepted = false, const QByteArray &trustedKey = {}) {
            QTest::newRow(label) << document << accepted << trustedKey;
        };

        row("good", good(), true);
        row("good, written with spaces and escapes", jsonObject(members()).replace(",", " ,\n\t").replace("\"url\"", "\"\\u0075rl\""), true);
        row("a fifth key", jsonObject(members() << std::pair<QByteArray, QByteArray>("extra", "\"x\"")));
        row("a key missing", jsonObject(members().mid(0, 3)));
        row("numeric version", jsonObject(members("124")));
        auto repeated = members();
        repeated.append({"url", jsonString(QStringLiteral("http://127.0.0.1:1/x.zip"))});
        row("url repeated, the signed one first", jsonObject(repeated));
        repeated.swapItemsAt(1, 4);
        row("url repeated, the signed one last", jsonObject(repeated));
        repeated = members() << std::pair<QByteArray, QByteArray>("\\u0076ersion", jsonString(offered));
        row("version repeated through an escape", jsonObject(repeated));
        row("not an object", '[' + good() + ']');
        row("not JSON", good().chopped(1));
        row("signature over CR LF joined fields", withSig((offered + "\r\n" + url + "\r\n" + digest).toUtf8()));
        row("signature over the raw digest", withSig((offered + '\n' + url + '\n').toUtf8() + digestBytes));
        row("signature over the message's SHA-256",
            withSig(QCryptographicHash::hash(UpdateSigning::manifestMessage(offered, url, digest), QCryptographicHash::Sha256)));
        auto raw = members();
        raw[3].second = sig(UpdateSigning::signRaw(key, UpdateSigning::manifestMessage(offered, url, digest)));
        row("raw r||s signature", jsonObject(raw));
        row("another key's signature", signedWith(UpdateSigning::generateKey(), offered, url, digest));
        const UpdateSigning::Key p384 = UpdateSigning::generateKey("P-384");
        row("P-384 key trusted and signing", signedWith(p384, offered, url, digest), false, p384.publicKeyDER);
        row("archive of another version", good(trust.downloadURL(QStringLiteral("1.2.3"))));
        row("version 1.2", signedWith(key, QStringLiteral("1.2"), trust.downloadURL(QStringLiteral("1.2")), digest));
        const QString path = QLatin1Char('/') + trust.archiveFileName(offered);
        const QString port = QString::number(trust.feedPort);
        row("HTTPS", good(QStringLiteral("https://127.0.0.1:") + port + path));
        row("scheme in capitals", good(QStringLiteral("HTTP://127.0.0.1:") + port + path));
        row("another port", good(QStringLiteral("http://127.0.0.1:") + QString::number(trust.feedPort + 1) + path));
        row("port with a leading zero", good(QStringLiteral("http://127.0.0.1:0") + port + path));
        row("implicit port", good(QStringLiteral("http://127.0.0.1") + path));
        row("another host", good(QStringLiteral("http://localhost:") + port + path));
        row("user", good(QStringLiteral("http://murmex@127.0.0.1:") + port + path));
        row("user and password", good(QStringLiteral("http://murmex:secret@127.0.0.1:") + port + path));
        row("query", good(url + QStringLiteral("?v=1")));
        row("empty query", good(url + QStringLiteral("?")));
        row("fragment", good(url + QStringLiteral("#x")));
        row("another path", good(QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/x") + path));
        row("48-byte digest", good({}, QString::fromLatin1(QCryptographicHash::hash("archive", QCryptographicHash::Sha384).toBase64())));
        row("digest without padding", good({}, digest.chopped(2)));
        row("digest with a line feed", good({}, digest.left(40) + QLatin1Char('\n') + digest.mid(40)));

        // The limit counts the document as it arrives, whitespace included.
        const QByteArray document = good();
        const QByteArray padded = document.chopped(1) + QByteArray(UpdateSecurity::maximumManifestBytes - document.size(), ' ') + '}';
        row("262 144 bytes", padded, true);
        row("262 145 bytes", padded.chopped(1) + " }");
    }
    void manifest()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, accepted);
        QFETCH(QByteArray, trustedKey);
        UpdateTrust trusted = trust;
        if (!trustedKey.isEmpty())
            trusted.publicKeyDER = trustedKey;
        const auto manifest = UpdateSecurity::verifiedManifest(document, trusted);
        QCOMPARE(manifest.has_value(), accepted);
        if (accepted) {
            QCOMPARE(manifest->url, trust.downloadURL(offered));
            QCOMPARE(manifest->version, offered);
        }
        // Nothing verifies without a trusted key.
        QVERIFY(!UpdateSecurity::verifiedManifest(document, UpdateTrust{trust.feedHost, trust.feedPort, {}, trust.platformTag}));
    }

    void version_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("candidateIsVersion");
        QTest::addColumn<bool>("newer");
        const auto row = [](const char *candidate, const char *current, bool isVersion, bool newer) {
            QTest::addRow("%s than %s", candidate, current) << QString::fromUtf8(candidate) << QString::fromUtf8(current) << isVersion << newer;
        };
        row("1.10.0", "1.9.9", true, true);
        row("2.0.0", "1.99.99", true, true);
        row("1.2.3", "1.2.3", true, false);
        row("1.2.3", "1.2.4", true, false);
        row("01.2.3", "1.2.3", true, false);
        row("1.2.9223372036854775807", "1.2.3", true, true);
        row("1.2.9223372036854775808", "1.2.3", false, false);
        row("2.0", "1.0.0", false, false);
        row("1.2.3.4", "1.0.0", false, false);
        row("1..3", "1.0.0", false, false);
        row("v1.2.3", "1.0.0", false, false);
        row("1.2.3-beta", "1.0.0", false, false);
        row("+1.2.3", "1.0.0", false, false);
        row(" 1.2.3", "1.0.0", false, false);
        row("1.2.٣", "1.0.0", false, false);
        row("", "1.0.0", false, false);
        row("1.2.4", "1.2", true, false);
    }
    void version()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, current);
        QFETCH(bool, candidateIsVersion);
        QFETCH(bool, newer);
        QCOMPARE(UpdateSecurity::semanticVersion(candidate).has_value(), candidateIsVersion);
        QCOMPARE(UpdateSecurity::isNewer(candidate, current), newer);
    }

    // The archive's digest against Qt's own, across the 1 MiB chunks; a file that cannot be read is named.
    void digest_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("three bytes") << qsizetype(3);
        QTest::newRow("one chunk") << qsizetype(UpdateSecurity::digestChunkBytes);
        QTest::newRow("two and a half chunks") << qsizetype(UpdateSecurity::digestChunkBytes * 5 / 2);
    }
    void digest()
    {
        QFETCH(qsizetype, size);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("update.zip"));
        const QByteArray content = randomBytes(size);
        writeFile(path, content);
        const auto digest = UpdateSecurity::sha512Base64(path);
        QVERIFY(digest);
        QCOMPARE(*digest, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toBase64()));

        for (const QString &unreadable : {folder.filePath(QStringLiteral("missing.zip")), folder.path()}) {
            const auto failed = UpdateSecurity::sha512Base64(unreadable);
            QVERIFY(!failed);
            QVERIFY2(failed.error().description.contains(unreadable), qPrintable(failed.error().description));
        }
    }

    // A signed bundle, changed after it was signed; the error says what failed.
    void bundle_data()
    {
        QTest::addColumn<BundleChange>("change");
        QTest::addColumn<QString>("refusal");
        const auto row = [](const char *label, const BundleChange &change, const char *refusal) {
            QTest::newRow(label) << change << QString::fromUtf8(refusal);
        };
        const UpdateSigning::Key signer = key;
        const auto resign = [signer](const QDir &root) { QVERIFY(UpdateSigning::writeCodeSignature(root.path(), signer)); };
        const auto rewriteBundleJSON = [resign](const char *json) {
            return [resign, json](const QDir &root) {
                writeFile(root.filePath(QStringLiteral("bundle.json")), json);
                resign(root);
            };
        };
        const auto patchELF = [resign](qsizetype offset, QByteArray bytes) {
            return [resign, offset, bytes](const QDir &root) {
                QFile file(root.filePath(QStringLiteral("bin/murmex")));
                QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(bytes) == bytes.size());
                file.close();
                resign(root);
            };
        };
        const auto editSignature = [](const QByteArray &from, const QByteArray &to) {
            return [from, to](const QDir &root) {
                const QString path = root.filePath(QStringLiteral("CodeSignature.json"));
                QByteArray document = readFile(path);
                QVERIFY(document.contains(from));
                writeFile(path, document.replace(from, to));
            };
        };
        const auto readme = QStringLiteral("share/murmex/README.md");

        row("good", [](const QDir &) {}, "");
        row("file missing", [=](const QDir &root) { QVERIFY(QFile::remove(root.filePath(readme))); }, "falta el archivo firmado share/murmex/README.md");
        row("file extra", [](const QDir &root) { writeFile(root.filePath(QStringLiteral("share/murmex/extra")), "x"); },
            "archivo sin firmar: share/murmex/extra");
        row("file changed", [=](const QDir &root) { writeFile(root.filePath(readme), "!", QIODevice::Append); },
            "archivo modificado: share/murmex/README.md");
        row("signature of other contents", [signer](const QDir &root) {
            const QString path = root.filePath(CodeSignature::fileName);
            QJsonObject document = QJsonDocument::fromJson(readFile(path)).object();
            document.insert(QStringLiteral("signature"), QString::fromLatin1(UpdateSigning::signDER(signer, "other").toBase64()));
            writeFile(path, QJsonDocument(document).toJson());
        }, "no es válida");
        row("another key's signature", [](const QDir &root) { QVERIFY(UpdateSigning::writeCodeSignature(root.path(), UpdateSigning::generateKey())); },
            "no es válida");
        row("another authority", [signer](const QDir &root) {
            QVERIFY(UpdateSigning::writeCodeSignature(root.path(), signer, BundleValidation::identifier, QStringLiteral("TARVO Self-Signed")));
        }, "firmado por «TARVO Self-Signed»");
        row("another identifier signed", [signer](const QDir &root) {
            QVERIFY(UpdateSigning::writeCodeSignature(root.path(), signer, QStringLiteral("com.tarvo.other")));
        }, "identificador «com.tarvo.other»");
        row("signed path with ..", editSignature("\"files\": {", "\"files\": {\"../x\": \"\","), "nombra un archivo no válido: ../x");
        row("signed path repeated", editSignature("\"files\": {", "\"files\": {\"bin/murmex\": \"\","), "no tiene la forma");
        row("signature with a fifth key", editSignature("\"files\"", "\"x\": 1, \"files\""), "no tiene la forma");
        row("another version in bundle.json",
            rewriteBundleJSON(R"({"identifier": "com.tarvo.murmex", "version": "1.2.3", "executable": "murmex"})"), "\"version\"");
        row("another identifier in bundle.json",
            rewriteBundleJSON(R"({"identifier": "com.tarvo.other", "version": "1.2.4", "executable": "murmex"})"), "\"identifier\"");
        row("bundle.json managed",
            rewriteBundleJSON(R"({"identifier": "com.tarvo.murmex", "version": "1.2.4", "executable": "murmex", "managedBy": "build-tree"})"),
            "managedBy");
        row("bundle.json with a repeated key",
            rewriteBundleJSON(R"({"identifier": "com.tarvo.murmex", "version": "9.9.9", "version": "1.2.4", "executable": "murmex"})"),
            "claves repetidas");
        row("symbolic link inside", [](const QDir &root) { QVERIFY(QFile::link(QStringLiteral("README.md"), root.filePath(QStringLiteral("share/murmex/link")))); },
            "enlace simbólico en el bundle: share/murmex/link");
        row("bin/murmex a symbolic link", [](const QDir &root) {
            QVERIFY(QFile::rename(root.filePath(QStringLiteral("bin/murmex")), root.filePath(QStringLiteral("share/murmex/real"))));
            QVERIFY(QFile::link(QStringLiteral("../share/murmex/real"), root.filePath(QStringLiteral("bin/murmex"))));
        }, "enlace simbólico en el bundle: bin/murmex");
        row("pipe inside", [](const QDir &root) { QCOMPARE(::mkfifo(QFile::encodeName(root.filePath(QStringLiteral("share/pipe"))).constData(), 0600), 0); },
            "ni una carpeta: share/pipe");
        const quint16 otherMachine = BundleValidation::runningMachine() == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
        row("another architecture", patchELF(offsetof(Elf64_Ehdr, e_machine), QByteArray(reinterpret_cast<const char *>(&otherMachine), 2)),
            "otra arquitectura");
        row("32-bit ELF", patchELF(EI_CLASS, QByteArray(1, ELFCLASS32)), "64 bits");
        row("not an ELF", patchELF(0, "#!/bin/sh\n"), "no es un programa ELF");
        row("bin/murmex not executable", [](const QDir &root) {
            QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("bin/murmex")), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }, "no es ejecutable");
    }
    void bundle()
    {
        QFETCH(BundleChange, change);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        const QDir root(folder.filePath(QStringLiteral("Murmex")));
        QVERIFY(UpdateSigning::writeMinimalBundle(root.path(), offered));
        QVERIFY(UpdateSigning::writeCodeSignature(root.path(), key));
        change(root);
        if (QTest::currentTestFailed())
            return;
        const auto validated = BundleValidation::validateBundle(root.path(), offered, trust);
        if (refusal.isEmpty()) {
            QVERIFY2(validated, qPrintable(validated ? QString() : validated.error().description));
        } else {
            QVERIFY(!validated);
            QVERIFY2(validated.error().description.contains(refusal), qPrintable(validated.error().description));
        }
    }

    // scripts/sign-update's bundle signature and manifest verify here, file names beyond ASCII
    // included (the signed list is in byte order of UTF-8, which is not QString's order).
    void signingScript()
    {
        QTemporaryDir folder;
        const QDir root(folder.filePath(QStringLiteral("Murmex")));
        QVERIFY(UpdateSigning::writeMinimalBundle(root.path(), offered));
        for (const QString &name : {QStringLiteral("Zeta"), QStringLiteral("ñandú"), QStringLiteral("\uFF21"), QStringLiteral("\U0001F600")})
            writeFile(root.filePath(QStringLiteral("share/murmex/") + name), name.toUtf8());
        const auto signUpdate = [](const QStringList &arguments) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(QStringLiteral(MURMEX_SOURCE_DIR "/scripts/sign-update"),
                          QStringList{QStringLiteral("--key"), UpdateSigning::testPrivateKeyPath()} + arguments);
            return process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        };
        QVERIFY(signUpdate({QStringLiteral("--bundle"), root.path()}));
        const auto validated = BundleValidation::validateBundle(root.path(), offered, trust);
        QVERIFY2(validated, qPrintable(validated ? QString() : validated.error().description));

        // A symbolic link is refused and the signature already there stays as it was.
        const QByteArray signature = readFile(root.filePath(CodeSignature::fileName));
        QVERIFY(QFile::link(QStringLiteral("Zeta"), root.filePath(QStringLiteral("share/murmex/link"))));
        QVERIFY(!signUpdate({QStringLiteral("--bundle"), root.path()}));
        QCOMPARE(readFile(root.filePath(CodeSignature::fileName)), signature);

        const QString archive = folder.filePath(trust.archiveFileName(offered));
        writeFile(archive, randomBytes(3 * 1024 * 1024));
        const QString manifestPath = folder.filePath(QStringLiteral("murmex-update.json"));
        QVERIFY(signUpdate({QStringLiteral("--manifest"), archive, QStringLiteral("--version"), offered, QStringLiteral("--url"),
                            trust.downloadURL(offered), QStringLiteral("--out"), manifestPath}));
        const auto manifest = UpdateSecurity::verifiedManifest(readFile(manifestPath), trust);
        QVERIFY(manifest);
        QCOMPARE(manifest->sha512, *UpdateSecurity::sha512Base64(archive));
    }
};

QTEST_GUILESS_MAIN(UpdateSecurityTest)
#include "UpdateSecurityTest.moc"
