// What an update must be before Murmex trusts it: the signed manifest, the version order, the
// archive's digest, the bundle's signature and validation, and scripts/sign-update's output.

#include "UpdateArchive.h"
#include "UpdateSigning.h"
#include "updates/BundleValidation.h"
#include "updates/CodeSignature.h"
#include "updates/UpdateSecurity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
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

using namespace Qt::StringLiterals;
using UpdateArchive::readFile;
using UpdateArchive::writeFile;

using BundleChange = std::function<void(const QDir &)>;
Q_DECLARE_METATYPE(BundleChange)

namespace {

const QString offered = u"1.2.4"_s; // the version the tests' updates carry

// Random but the same on every run, so that a chunk read twice or skipped changes the digest.
QByteArray randomBytes(qsizetype size)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(quint32(size)).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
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
        const QByteArray message = UpdateSigning::manifestMessage(offered, url, digest);
        const auto signedWith = [&](const UpdateSigning::Key &signer, const QString &v, const QString &u, const QString &d) {
            return UpdateSigning::manifestJSON(UpdateSigning::signedManifest(signer, v, u, d));
        };
        const auto good = [&](const QString &u = {}, const QString &d = {}) {
            return signedWith(key, offered, u.isEmpty() ? url : u, d.isEmpty() ? digest : d);
        };
        const auto withSignature = [&](const QByteArray &signature) {
            return UpdateSigning::manifestJSON({offered, url, digest, QString::fromLatin1(signature.toBase64())});
        };
        const auto row = [](const char *label, const QByteArray &document, bool accepted = false, const QByteArray &trustedKey = {}) {
            QTest::newRow(label) << document << accepted << trustedKey;
        };

        row("good", good(), true);
        row("good, written with spaces and escapes", good().replace(",", " ,\n\t").replace("\"url\"", "\"\\u0075rl\""), true);
        row("a fifth key", good().chopped(1) + R"(,"extra":"x"})");
        row("a key missing", QJsonDocument(QJsonObject{{"version", offered}, {"url", url}, {"sha512", digest}}).toJson(QJsonDocument::Compact));
        row("numeric version", good().replace("\"1.2.4\"", "124"));
        row("url repeated, the signed one first", good().chopped(1) + ",\"url\":\"http://127.0.0.1:1/x.zip\"}");
        row("url repeated, the signed one last", "{\"url\":\"http://127.0.0.1:1/x.zip\"," + good().mid(1));
        row("version repeated through an escape", good().chopped(1) + R"(,"\u0076ersion":"1.2.4"})");
        row("not an object", '[' + good() + ']');
        row("not JSON", good().chopped(1));
        row("signature over CR LF joined fields", withSignature(UpdateSigning::signDER(key, (offered + "\r\n" + url + "\r\n" + digest).toUtf8())));
        row("signature over the raw digest", withSignature(UpdateSigning::signDER(key, (offered + '\n' + url + '\n').toUtf8() + digestBytes)));
        row("signature over the message's SHA-256", withSignature(UpdateSigning::signDER(key, QCryptographicHash::hash(message, QCryptographicHash::Sha256))));
        row("raw r||s signature", withSignature(UpdateSigning::signRaw(key, message)));
        row("another key's signature", signedWith(UpdateSigning::generateKey(), offered, url, digest));
        const UpdateSigning::Key p384 = UpdateSigning::generateKey("P-384");
        row("P-384 key trusted and signing", signedWith(p384, offered, url, digest), false, p384.publicKeyDER);
        row("archive of another version", good(trust.downloadURL(u"1.2.3"_s)));
        row("version 1.2", signedWith(key, u"1.2"_s, trust.downloadURL(u"1.2"_s), digest));
        // Any download address but the trusted one, letter for letter.
        for (const char *other : {"https://127.0.0.1:{port}{path}", "HTTP://127.0.0.1:{port}{path}", "http://127.0.0.1:{port+1}{path}", "http://127.0.0.1:0{port}{path}",
                                  "http://127.0.0.1{path}", "http://localhost:{port}{path}", "http://murmex@127.0.0.1:{port}{path}", "{url}?v=1", "{url}?", "{url}#x",
                                  "http://murmex:secret@127.0.0.1:{port}{path}", "http://127.0.0.1:{port}/x{path}"})
            row(other, good(QString::fromLatin1(other)
                                .replace(u"{port}"_s, QString::number(trust.feedPort))
                                .replace(u"{port+1}"_s, QString::number(trust.feedPort + 1))
                                .replace(u"{path}"_s, u'/' + trust.archiveFileName(offered))
                                .replace(u"{url}"_s, url)));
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
        for (const char *malformed : {"1.2.9223372036854775808", "2.0", "1.2.3.4", "1..3", "v1.2.3", "1.2.3-beta", "+1.2.3", " 1.2.3", "1.2.٣", ""})
            row(malformed, "1.0.0", false, false);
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
        const QString path = folder.filePath(u"update.zip"_s);
        const QByteArray content = randomBytes(size);
        QVERIFY(writeFile(path, content));
        const auto digest = UpdateSecurity::sha512Base64(path);
        QVERIFY(digest);
        QCOMPARE(*digest, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toBase64()));

        for (const QString &unreadable : {folder.filePath(u"missing.zip"_s), folder.path()}) {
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
        // Replaces `from` with `to` in a file of the bundle, then signs the bundle again when asked.
        const auto edit = [signer](const QString &file, const QByteArray &from, const QByteArray &to, bool resign) {
            return [=](const QDir &root) {
                QByteArray content = readFile(root.filePath(file));
                QVERIFY(content.contains(from) && writeFile(root.filePath(file), content.replace(from, to)));
                QVERIFY(!resign || UpdateSigning::writeCodeSignature(root.path(), signer));
            };
        };
        const auto patchELF = [signer](qsizetype offset, QByteArray bytes) {
            return [signer, offset, bytes](const QDir &root) {
                QFile file(root.filePath(u"bin/murmex"_s));
                QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(bytes) == bytes.size());
                file.close();
                QVERIFY(UpdateSigning::writeCodeSignature(root.path(), signer));
            };
        };
        const auto readme = u"share/murmex/README.md"_s;

        row("good", [](const QDir &) {}, "");
        row("file missing", [=](const QDir &root) { QVERIFY(QFile::remove(root.filePath(readme))); }, "falta el archivo firmado share/murmex/README.md");
        row("file extra", [](const QDir &root) { QVERIFY(writeFile(root.filePath(u"share/murmex/extra"_s), "x")); }, "archivo sin firmar: share/murmex/extra");
        row("file changed", edit(readme, "Murmex", "Murmex!", false), "archivo modificado: share/murmex/README.md");
        row("signature of other contents", [signer](const QDir &root) {
            QJsonObject document = QJsonDocument::fromJson(readFile(root.filePath(CodeSignature::fileName))).object();
            document.insert(u"signature"_s, QString::fromLatin1(UpdateSigning::signDER(signer, "other").toBase64()));
            QVERIFY(writeFile(root.filePath(CodeSignature::fileName), QJsonDocument(document).toJson()));
        }, "no es válida");
        row("another key's signature", [](const QDir &root) { QVERIFY(UpdateSigning::writeCodeSignature(root.path(), UpdateSigning::generateKey())); }, "no es válida");
        row("another authority", [signer](const QDir &root) {
            QVERIFY(UpdateSigning::writeCodeSignature(root.path(), signer, BundleValidation::identifier, u"TARVO Self-Signed"_s));
        }, "firmado por «TARVO Self-Signed»");
        row("another identifier signed", [signer](const QDir &root) { QVERIFY(UpdateSigning::writeCodeSignature(root.path(), signer, u"com.tarvo.other"_s)); },
            "identificador «com.tarvo.other»");
        const QString signature = CodeSignature::fileName;
        row("signed path with ..", edit(signature, "\"files\": {", "\"files\": {\"../x\": \"\",", false), "nombra un archivo no válido: ../x");
        row("signed path repeated", edit(signature, "\"files\": {", "\"files\": {\"bin/murmex\": \"\",", false), "no tiene la forma");
        row("signature with a fifth key", edit(signature, "\"files\"", "\"x\": 1, \"files\"", false), "no tiene la forma");
        row("another version in bundle.json", edit(u"bundle.json"_s, "\"1.2.4\"", "\"1.2.3\"", true), "\"version\"");
        row("another identifier in bundle.json", edit(u"bundle.json"_s, "com.tarvo.murmex", "com.tarvo.other", true), "\"identifier\"");
        row("bundle.json managed", edit(u"bundle.json"_s, "\"version\"", "\"managedBy\": \"build-tree\", \"version\"", true), "managedBy");
        row("bundle.json with a repeated key", edit(u"bundle.json"_s, "\"version\"", "\"version\": \"9.9.9\", \"version\"", true), "claves repetidas");
        row("symbolic link inside", [](const QDir &root) { QVERIFY(QFile::link(u"README.md"_s, root.filePath(u"share/murmex/link"_s))); },
            "enlace simbólico en el bundle: share/murmex/link");
        row("bin/murmex a symbolic link", [](const QDir &root) {
            QVERIFY(QFile::rename(root.filePath(u"bin/murmex"_s), root.filePath(u"share/murmex/real"_s)) && QFile::link(u"../share/murmex/real"_s, root.filePath(u"bin/murmex"_s)));
        }, "enlace simbólico en el bundle: bin/murmex");
        row("pipe inside", [](const QDir &root) { QCOMPARE(::mkfifo(QFile::encodeName(root.filePath(u"share/pipe"_s)).constData(), 0600), 0); }, "ni una carpeta: share/pipe");
        const quint16 otherMachine = BundleValidation::runningMachine() == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
        row("another architecture", patchELF(offsetof(Elf64_Ehdr, e_machine), QByteArray(reinterpret_cast<const char *>(&otherMachine), 2)), "otra arquitectura");
        row("32-bit ELF", patchELF(EI_CLASS, QByteArray(1, ELFCLASS32)), "64 bits");
        row("not an ELF", patchELF(0, "#!/bin/sh\n"), "no es un programa ELF");
        row("bin/murmex not executable", [](const QDir &root) { QVERIFY(QFile::setPermissions(root.filePath(u"bin/murmex"_s), QFileDevice::ReadOwner | QFileDevice::WriteOwner)); },
            "no es ejecutable");
    }
    void bundle()
    {
        QFETCH(BundleChange, change);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        const QDir root(folder.filePath(u"Murmex"_s));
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
        const QDir root(folder.filePath(u"Murmex"_s));
        QVERIFY(UpdateSigning::writeMinimalBundle(root.path(), offered));
        for (const QString &name : {u"Zeta"_s, u"ñandú"_s, u"\uFF21"_s, u"\U0001F600"_s})
            QVERIFY(writeFile(root.filePath(u"share/murmex/"_s + name), name.toUtf8()));
        const auto signUpdate = [](const QStringList &arguments) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(QStringLiteral(MURMEX_SOURCE_DIR "/scripts/sign-update"), QStringList{u"--key"_s, UpdateSigning::testPrivateKeyPath()} + arguments);
            return process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        };
        QVERIFY(signUpdate({u"--bundle"_s, root.path()}));
        const auto validated = BundleValidation::validateBundle(root.path(), offered, trust);
        QVERIFY2(validated, qPrintable(validated ? QString() : validated.error().description));

        // A symbolic link is refused and the signature already there stays as it was.
        const QByteArray signature = readFile(root.filePath(CodeSignature::fileName));
        QVERIFY(QFile::link(u"Zeta"_s, root.filePath(u"share/murmex/link"_s)));
        QVERIFY(!signUpdate({u"--bundle"_s, root.path()}));
        QCOMPARE(readFile(root.filePath(CodeSignature::fileName)), signature);

        const QString archive = folder.filePath(trust.archiveFileName(offered)), manifestPath = folder.filePath(u"murmex-update.json"_s);
        QVERIFY(writeFile(archive, randomBytes(3 * 1024 * 1024)));
        QVERIFY(signUpdate({u"--manifest"_s, archive, u"--version"_s, offered, u"--url"_s, trust.downloadURL(offered), u"--out"_s, manifestPath}));
        const auto manifest = UpdateSecurity::verifiedManifest(readFile(manifestPath), trust);
        QVERIFY(manifest);
        QCOMPARE(manifest->sha512, *UpdateSecurity::sha512Base64(archive));
    }
};

QTEST_GUILESS_MAIN(UpdateSecurityTest)
#include "UpdateSecurityTest.moc"
