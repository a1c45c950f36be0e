// The history store against the real SQLite driver and a real PostgreSQL
// server of the test's own: entries and serials, concurrent writers, and
// stores that cannot be used.
#include "historystore.h"
#include "postgresserver.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>
#include <vector>

using namespace kelto::history;

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void locations_data();
    void locations();
    void entries_data();
    void entries();
    void serials_data() { entries_data(); }
    void serials();
    void concurrentWriters_data() { entries_data(); }
    void concurrentWriters();
    void unusableStores_data();
    void unusableStores();

private:
    // A fresh, empty store of the row's kind; skips PostgreSQL rows where
    // the server is not installed.
    QString freshStore();

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<kelto::test::PostgresServer> postgres;
    int databases = 0;
};

void TestHistory::initTestCase()
{
    dir = std::make_unique<QTemporaryDir>();
    postgres = std::make_unique<kelto::test::PostgresServer>();
    if (!postgres->absent())
        QVERIFY2(postgres->running(), qPrintable(postgres->problem()));
}

QString TestHistory::freshStore()
{
    QFETCH(bool, server);
    const QString name = QString("history%1").arg(++databases);
    if (!server)
        return dir->filePath(name + "/history.sqlite");
    if (postgres->absent())
        return QString();
    return postgres->createDatabase(name);
}

void TestHistory::locations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("sqlite");
    QTest::addColumn<QString>("where"); // path, or user|host|port|database
    QTest::addColumn<QString>("shown");

    QTest::newRow("file") << "/var/lib/x/h.sqlite" << true << true << "/var/lib/x/h.sqlite"
                          << "/var/lib/x/h.sqlite";
    QTest::newRow("relative file") << "h.sqlite" << true << true << "h.sqlite"
                                   << "h.sqlite";
    QTest::newRow("socket folder") << "postgresql://kelto@/factory?host=/run/postgresql" << true
                                   << false << "kelto|/run/postgresql|-1|factory"
                                   << "postgresql://kelto@/factory?host=/run/postgresql";
    // The password is used, never shown.
    QTest::newRow("host, port, password") << "postgres://kelto:s%40cret@db.example:6543/line_2"
                                          << true << false << "kelto|db.example|6543|line_2"
                                          << "postgres://kelto@db.example:6543/line_2";
    QTest::newRow("no database") << "postgresql://kelto@db/" << false << false << ""
                                 << "";
    QTest::newRow("other scheme") << "mysql://kelto@db/h" << false << false << ""
                                  << "";
}

void TestHistory::locations()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, sqlite);
    QFETCH(QString, where);
    QFETCH(QString, shown);

    QString error;
    const auto l = parseLocation(text, &error);
    QCOMPARE(l.has_value(), valid);
    if (!valid) {
        QVERIFY2(error.contains(text), qPrintable(error));
        return;
    }
    QCOMPARE(l->kind == Location::Kind::SQLite, sqlite);
    const QStringList server {l->user, l->host, QString::number(l->port), l->database};
    QCOMPARE(sqlite ? l->path : server.join('|'), where);
    QCOMPARE(l->text, shown);
    if (text.contains("s%40cret"))
        QCOMPARE(l->password, QString("s@cret"));
}

void TestHistory::entries_data()
{
    QTest::addColumn<bool>("server");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

void TestHistory::entries()
{
    const QString where = freshStore();
    if (where.isEmpty())
        QSKIP(qPrintable(postgres->problem()));
    QString error;
    Store store(*parseLocation(where, &error));
    QVERIFY2(store.isOpen(), qPrintable(store.error()));
    const Origin origin = Origin::current("test");

    const auto first
        = store.beginUpgrade({"a.upg", "aa", "bus 001 device 002", "KT0000001"}, origin);
    QVERIFY2(first, qPrintable(store.error()));
    QTest::qWait(3);
    const QDateTime between = QDateTime::currentDateTimeUtc();
    QTest::qWait(3);
    // Its serial learnt during the run; the first run's process died.
    const auto second = store.beginUpgrade({"b.upg", "bb", QString(), QString()}, origin);
    QVERIFY(second && *second != *first);
    QVERIFY(store.finishUpgrade(*second, {{"step", "start-application"}}, true, "KT0000002"));

    const auto all = store.upgrades(QString(), QDateTime());
    QVERIFY2(all, qPrintable(store.error()));
    QCOMPARE(all->size(), 2);
    QCOMPARE(all->at(0).status(), QString("unfinished"));
    QCOMPARE(all->at(0).json().value("success").toBool(true), false);
    QCOMPARE(all->at(0).origin.pid, origin.pid);
    QCOMPARE(all->at(0).usbPort, QString("bus 001 device 002"));
    QCOMPARE(all->at(1).status(), QString("ok"));
    QCOMPARE(all->at(1).serial, QString("KT0000002"));
    QCOMPARE(all->at(1).record.value("step").toString(), QString("start-application"));
    QVERIFY(all->at(1).ended >= all->at(1).started);

    const auto bySerial = store.upgrades("KT0000001", QDateTime());
    QVERIFY(bySerial && bySerial->size() == 1 && bySerial->at(0).file == "a.upg");
    const auto since = store.upgrades(QString(), between);
    QVERIFY(since && since->size() == 1 && since->at(0).file == "b.upg");

    // A server restarted during a run: the entry is still completed.
    if (QTest::currentDataTag() == QLatin1String("PostgreSQL")) {
        const auto id = store.beginUpgrade({"c.upg", "cc", QString(), QString()}, origin);
        QVERIFY2(postgres->restart(), qPrintable(postgres->problem()));
        QVERIFY2(store.finishUpgrade(*id, {}, false, QString()), qPrintable(store.error()));
        QCOMPARE(store.upgrades(QString(), between)->last().status(), QString("failed"));
    }
    // A second reader sees the same, read-only.
    Store reader(*parseLocation(where, &error), Store::Mode::ReadOnly);
    QCOMPARE(reader.upgrades("KT0000002", QDateTime())->size(), 1);
}

void TestHistory::serials()
{
    const QString where = freshStore();
    if (where.isEmpty())
        QSKIP(qPrintable(postgres->problem()));
    QString error;
    Store store(*parseLocation(where, &error));
    const Origin origin = Origin::current("test");
    QStringList taken;
    QVERIFY2(store.issueSerials({"185100001", "185100002"}, "ab", false, origin, &taken),
        qPrintable(store.error()));
    // One of two issued before: neither is recorded.
    QVERIFY(!store.issueSerials({"185100002", "185100003"}, "ab", false, origin, &taken));
    QCOMPARE(taken, QStringList {"185100002"});
    QVERIFY(store.error().isEmpty());
    QCOMPARE(store.serials("185100003", QDateTime())->size(), 0);
    QVERIFY(store.issueSerials({"185100002", "185100003"}, "cd", true, origin, &taken));
    const auto all = store.serials(QString(), QDateTime());
    QCOMPARE(all->size(), 4);
    QCOMPARE(all->at(2).serial, QString("185100002"));
    QVERIFY(all->at(2).reissue);
    QVERIFY(!all->at(3).reissue);
}

void TestHistory::concurrentWriters()
{
    const QString where = freshStore();
    if (where.isEmpty())
        QSKIP(qPrintable(postgres->problem()));
    constexpr int writers = 8;
    constexpr int each = 25;
    QString error;
    const Location location = *parseLocation(where, &error);
    std::vector<QString> failures(writers);
    std::vector<std::thread> threads;
    // Each thread opens its own store, schema creation included, at once.
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&location, &failures, w] {
            Store store(location);
            const Origin origin = Origin::current("writer");
            for (int i = 0; i < each && failures[w].isEmpty(); ++i) {
                const auto id = store.beginUpgrade({"x.upg", "", "", ""}, origin);
                if (!id || !store.finishUpgrade(*id, {}, true, QString()))
                    failures[w] = store.error();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (const QString &f : failures)
        QVERIFY2(f.isEmpty(), qPrintable(f));
    Store store(location);
    const auto all = store.upgrades(QString(), QDateTime());
    QCOMPARE(all->size(), writers * each);
    for (const UpgradeEntry &e : *all)
        QCOMPARE(e.status(), QString("ok"));
}

void TestHistory::unusableStores_data()
{
    QTest::addColumn<QByteArray>("content"); // of the file; null: none
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");

    QTest::newRow("not a database") << QByteArray("kelto history\n") << ""
                                    << "not a database";
    QTest::newRow("folder that cannot be made") << QByteArray() << "/proc/kelto/history.sqlite"
                                                << "cannot create its folder";
    QTest::newRow("a folder") << QByteArray() << "DIR"
                              << "Is a directory";
    QTest::newRow("server down") << QByteArray() << "postgresql://kelto@/h?host=/nonexistent"
                                 << "cannot open it";
}

void TestHistory::unusableStores()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, path);
    QFETCH(QString, message);

    if (path.isEmpty()) {
        path = dir->filePath("damaged.sqlite");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    } else if (path == "DIR") {
        path = dir->path();
    }
    QString error;
    for (const Store::Mode mode : {Store::Mode::ReadWrite, Store::Mode::ReadOnly}) {
        // Read-only, a missing file is a history without entries.
        if (mode == Store::Mode::ReadOnly && !QFileInfo::exists(path))
            continue;
        Store store(*parseLocation(path, &error), mode);
        QVERIFY(!store.isOpen() || !store.upgrades(QString(), QDateTime()));
        QVERIFY2(store.error().contains(path.section('?', 0, 0)) && store.error().contains(message),
            qPrintable(store.error()));
        QVERIFY(!store.beginUpgrade({}, Origin()));
    }
    // Reported, never replaced.
    if (!content.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }
}

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
