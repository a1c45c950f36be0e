#ifndef KELTO_HISTORY_HISTORYSTORE_H
#define KELTO_HISTORY_HISTORYSTORE_H

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <optional>

// The upgrade history: one entry per firmware change and one per issued
// serial number, kept in an SQLite file on a station or in one PostgreSQL
// database that the stations of a factory share. Every process (and every
// thread) opens a Store of its own; all writes are transactions.
namespace kelto::history {

struct Location
{
    enum class Kind { SQLite, PostgreSQL };
    Kind kind = Kind::SQLite;
    QString path; // SQLite: the file
    // PostgreSQL: host is a name, an address or the folder of a Unix socket.
    QString user;
    QString password;
    QString host;
    int port = -1;
    QString database;
    // How messages name it (without a password).
    QString text;
};

// The default file: $XDG_STATE_HOME/kelto/history.sqlite, that is
// ~/.local/state/kelto/history.sqlite where XDG_STATE_HOME is not set.
QString defaultLocation();
// The option's value when one was given, else KELTO_HISTORY, else the default.
QString chosenLocation(const QString &option = QString());
// A file path, or postgresql://user[:password]@host[:port]/dbname[?host=/socket/dir].
std::optional<Location> parseLocation(const QString &text, QString *error);

// Who writes an entry: host, user, process id, tool and version.
struct Origin
{
    QString host;
    QString user;
    qint64 pid = 0;
    QString tool;
    static Origin current(const QString &tool);
};

struct UpgradeStart
{
    QString file; // the upgrade file's name as given
    QString fileSha256; // empty when it could not be read
    QString usbPort; // empty when not known
    QString serial; // when known before the run (--serial)
};

struct UpgradeEntry
{
    qint64 id = 0;
    QString started; // ISO 8601, UTC, milliseconds
    QString ended; // empty: the run never completed (yet)
    Origin origin;
    QString file;
    QString fileSha256;
    QString usbPort;
    QString serial;
    std::optional<bool> success; // none while unfinished
    QJsonObject record; // the run's --json record

    // "ok", "failed" or "unfinished".
    QString status() const;
    QJsonObject json() const;
};

struct SerialEntry
{
    qint64 id = 0;
    QString serial;
    QString bootloaderSha256;
    QString issued;
    Origin origin;
    bool reissue = false;
    QJsonObject json() const;
};

class Store
{
public:
    enum class Mode { ReadWrite, ReadOnly };
    // Opens the store, creating its folder, file and schema when missing
    // (not in ReadOnly mode). A failure is kept in error().
    Store(const Location &location, Mode mode = Mode::ReadWrite);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    bool isOpen() const { return open; }
    // "history LOCATION: what failed: why"; empty while all went well.
    QString error() const { return error_; }

    // The entry of a run that is about to start; its id, or nothing.
    std::optional<qint64> beginUpgrade(const UpgradeStart &start, const Origin &origin);
    bool finishUpgrade(qint64 id, const QJsonObject &record, bool success, const QString &serial);
    // Newest last; serial empty: every unit; since invalid: all times.
    std::optional<QList<UpgradeEntry>> upgrades(const QString &serial, const QDateTime &since);

    // Records the serials as issued, all or none. Refused (false, taken
    // filled, nothing written) when any was issued before and reissue is
    // not set.
    bool issueSerials(const QStringList &serials, const QString &bootloaderSha256, bool reissue,
        const Origin &origin, QStringList *taken);
    std::optional<QList<SerialEntry>> serials(const QString &serial, const QDateTime &since);

    static constexpr int schemaVersion = 1;

private:
    bool openDatabase();
    bool createSchema();
    bool begin();
    bool commit();
    void rollback();
    bool fail(const QString &what, const QString &why);
    // The rows of a listing, oldest first; an inactive query when the table
    // is not there yet, nothing when the store cannot be read.
    std::optional<QSqlQuery> listing(const char *table, const char *columns, const char *timeColumn,
        const QString &serial, const QDateTime &since);

    Location location;
    Mode mode;
    QString connection;
    bool open = false;
    QString error_;
};

// The SHA-256 of a file in hexadecimal; empty when it cannot be read.
QString fileSha256(const QString &path);
// Now, as the entries write it.
QString timestamp(const QDateTime &time = QDateTime::currentDateTimeUtc());

} // namespace kelto::history

#endif
