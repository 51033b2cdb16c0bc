// A throw-away PostgreSQL 15 cluster for a test: made with initdb in a
// temporary folder, reachable only on a Unix socket in that folder, and
// stopped when the object goes (also on a failed test), or by a watcher once
// the test process has gone without it (a crash). The server refuses to
// run as root, so a test run as root makes and runs it as the unprivileged
// user kvpg (created when missing); another user runs it as itself.
#pragma once

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

namespace korvex::test {

class PostgresCluster {
public:
    PostgresCluster() = default;
    ~PostgresCluster() { stop(true); }
    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

    // The tests run with fsync off (a SIGKILL of the server keeps what the
    // kernel holds); a benchmark measures with it on.
    void setFsync(bool on) { fsync_ = on; }

    static QString binDir() { return QStringLiteral("/usr/lib/postgresql/15/bin"); }
    static bool available() { return QFile::exists(binDir() + QStringLiteral("/initdb")); }

    // initdb, start, and a first database "line". false: error() says why.
    bool create()
    {
        dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kvpg-XXXXXX"));
        if (!dir_->isValid())
            return fail(QStringLiteral("no temporary folder"));
        if (::geteuid() == 0) {
            user_ = QStringLiteral("kvpg");
            if (quiet(QStringLiteral("id"), {user_}) != 0
                && quiet(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-s"),
                                                     QStringLiteral("/usr/sbin/nologin"), user_})
                       != 0)
                return fail(QStringLiteral("useradd kvpg failed"));
            if (QProcess::execute(QStringLiteral("chown"), {user_, dir_->path()}) != 0)
                return fail(QStringLiteral("chown failed"));
        } else {
            user_ = qEnvironmentVariable("USER", QStringLiteral("postgres"));
        }
        if (!watch())
            return false;
        if (!run(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), dataDir(), QStringLiteral("-A"), QStringLiteral("trust"),
                  QStringLiteral("-U"), user_, QStringLiteral("-E"), QStringLiteral("UTF8")}))
            return false;
        return start() && createDatabase(QStringLiteral("line"));
    }

    bool start()
    {
        return run(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-o"),
                    QStringLiteral("-k %1 -c listen_addresses='' -c fsync=%2")
                        .arg(dir_->path(), fsync_ ? QStringLiteral("on") : QStringLiteral("off")),
                    QStringLiteral("-l"), dir_->filePath(QStringLiteral("log")),
                    QStringLiteral("-w"), QStringLiteral("start")});
    }

    // immediate: as a crash leaves it (recovered from the WAL at the next start).
    bool stop(bool immediate)
    {
        if (!dir_ || !QFile::exists(dataDir() + QStringLiteral("/postmaster.pid")))
            return true;
        return run(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"),
                    immediate ? QStringLiteral("immediate") : QStringLiteral("fast"),
                    QStringLiteral("-w"), QStringLiteral("stop")});
    }

    // SIGKILL to the postmaster and each of its processes, then waits until
    // they are gone.
    bool kill()
    {
        const pid_t master = postmasterPid();
        if (master <= 0)
            return fail(QStringLiteral("no postmaster.pid"));
        std::vector<pid_t> pids = childrenOf(master);
        pids.push_back(master);
        for (const pid_t p : pids)
            ::kill(p, SIGKILL);
        for (int i = 0; i < 500; ++i) {
            bool alive = false;
            for (const pid_t p : pids)
                alive = alive || QFile::exists(QStringLiteral("/proc/%1/status").arg(p));
            if (!alive)
                return true;
            QThread::msleep(10);
        }
        return fail(QStringLiteral("the server's processes outlived SIGKILL"));
    }

    bool createDatabase(const QString &name)
    {
        return run(QStringLiteral("createdb"),
                   {QStringLiteral("-h"), dir_->path(), QStringLiteral("-U"), user_, name});
    }

    QString url(const QString &database = QStringLiteral("line")) const
    {
        return QStringLiteral("postgresql:///%1?host=%2&user=%3")
            .arg(database, dir_->path(), user_);
    }
    QString keywords(const QString &database = QStringLiteral("line")) const
    {
        return QStringLiteral("host=%1 dbname=%2 user=%3").arg(dir_->path(), database, user_);
    }
    QString error() const { return error_; }
    QString socketDir() const { return dir_->path(); }
    QString user() const { return user_; }

private:
    QString dataDir() const { return dir_->filePath(QStringLiteral("data")); }

    // Should the test process end without its destructors (a crash, SIGKILL,
    // ctest's time-out), a watcher of its own stops the server and removes
    // the folder; after a clean end it finds nothing left to do.
    bool watch()
    {
        static const QString script = QStringLiteral(
            "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
            "if [ -f \"$2/data/postmaster.pid\" ]; then\n"
            "  if [ \"$(id -u)\" = 0 ]; then\n"
            "    runuser -u \"$3\" -- \"$4/pg_ctl\" -D \"$2/data\" -m immediate -w stop\n"
            "  else\n"
            "    \"$4/pg_ctl\" -D \"$2/data\" -m immediate -w stop\n"
            "  fi\n"
            "fi\n"
            "rm -rf \"$2\"\n");
        QProcess watcher;
        watcher.setProgram(QStringLiteral("sh"));
        watcher.setArguments({QStringLiteral("-c"), script, QStringLiteral("kvpg-watch"),
                              QString::number(::getpid()), dir_->path(), user_, binDir()});
        // Not holding the test's output open: ctest waits for that to close.
        watcher.setStandardInputFile(QProcess::nullDevice());
        watcher.setStandardOutputFile(QProcess::nullDevice());
        watcher.setStandardErrorFile(QProcess::nullDevice());
        return watcher.startDetached()
               || fail(QStringLiteral("the cluster's watcher did not start"));
    }

    bool fail(const QString &why)
    {
        error_ = why;
        return false;
    }

    static int quiet(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
            return -1;
        return p.exitCode();
    }

    bool run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        const QString path = binDir() + QLatin1Char('/') + program;
        if (::geteuid() == 0)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), user_, QStringLiteral("--"), path} + args);
        else
            p.start(path, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit
            || p.exitCode() != 0)
            return fail(program + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()));
        return true;
    }

    pid_t postmasterPid() const
    {
        QFile f(dataDir() + QStringLiteral("/postmaster.pid"));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        return pid_t(f.readLine().trimmed().toInt());
    }

    static std::vector<pid_t> childrenOf(pid_t parent)
    {
        std::vector<pid_t> out;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &e : entries) {
            bool number = false;
            const pid_t pid = pid_t(e.toInt(&number));
            if (!number)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // "pid (comm) state ppid ...": the name may hold spaces and ')'.
            const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest.at(1).toInt() == parent)
                out.push_back(pid);
        }
        return out;
    }

    std::unique_ptr<QTemporaryDir> dir_;
    QString user_;
    QString error_;
    bool fsync_ = false;
};

} // namespace korvex::test
