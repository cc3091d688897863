#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include "platform/utils/abstract_service_settings.h"
#include "platform/utils/kw_settings.h"

namespace vela::utils {

/**
 * Settings of a service on a KwSettings reader. load(argc, argv):
 *
 * 1. reads the command line: "--conf-file PATH" (or "--conf-file=PATH") names the settings file,
 *    "--help"/"-h" asks for the help text, "--version" for the version (nothing else is read
 *    then), "-e" (run in the foreground, which is how the service always runs) is accepted, and
 *    every "-group/key value" pair overrides the file;
 * 2. reads the settings file: the explicit one, which must exist and be readable, or else the
 *    default file "/etc/<module>/<module>.conf", whose absence is fine;
 * 3. calls loadSettings(), recording every key read (with its default) for the help text;
 * 4. warns about every key of the file or the command line that loadSettings() did not read, and
 *    every command-line argument it does not know, naming the nearest known key or option;
 * 5. unless help was asked for, throws when loadSettings() refused a value (refuseValue()).
 *
 * Failures are std::runtime_error exceptions with one clear line of text.
 */
class BasicServiceSettings: public AbstractServiceSettings
{
public:
    BasicServiceSettings(QString organizationName, QString applicationName, QString moduleName);

    void load(int argc, const char** argv) override;
    bool isShowHelpRequested() const override;
    void printCmdLineArgsHelp() override;
    bool isShowVersionRequested() const override;
    void printVersion() override;
    QString moduleName() const final;

    /** The help text that printCmdLineArgsHelp() prints. */
    QString cmdLineArgsHelp() const;

    /** The text that printVersion() prints: name, version, commit, build type. */
    QString versionText() const;

    /**
     * The known key (or, for a text starting with "-", the command-line option) nearest to
     * `text` by edit distance, ignoring case; empty when none is near enough to be a likely typo.
     * A text without a group is also matched against the names of the known keys.
     */
    QString nearestKnownKey(const QString& text) const;

    /** The settings reader. */
    const KwSettings& settings() const { return m_settings; }

    /** settings().value(key, defaultValue). */
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;

    /** The settings file that was read; empty when none was. */
    QString settingsFilePath() const { return m_settingsFilePath; }

    /** The settings file read when the command line names none. */
    QString defaultSettingsFilePath() const;

    const QString& organizationName() const { return m_organizationName; }
    const QString& applicationName() const { return m_applicationName; }

protected:
    /** Fills the settings from settings(); called by load(). */
    virtual void loadSettings() = 0;

    /**
     * Gives the help text the default `text` of `key`, for keys that are read without a default
     * (whose effective default is a parser's fallback).
     */
    void setHelpDefault(const QString& key, const QString& text);

    /**
     * Refuses the value `text` of `key` for `reason`: load() throws once loadSettings() has read
     * everything, with one "Invalid KEY "VALUE": REASON" part per refused value. `text` must not
     * hold a secret.
     */
    void refuseValue(const QString& key, const QString& text, const QString& reason);

    /** For tests: settings changed before loading through setValue(). */
    KwSettings& mutableSettings() { return m_settings; }

private:
    void warnAboutUnknownKeysAndArguments() const;

    /** Organisation name for settings. */
    QString m_organizationName;
    /** Application name, in the help text. */
    QString m_applicationName;
    /** Module name: default file names. */
    QString m_moduleName;
    /** The reader: file plus command line. */
    KwSettings m_settings;
    /** Path of the file that was read, or empty. */
    QString m_settingsFilePath;
    /** Whether help was asked for. */
    bool m_showHelp = false;
    /** Whether the version was asked for. */
    bool m_showVersion = false;
    /** Command-line arguments that are neither options nor "-group/key value" pairs. */
    QStringList m_unknownArgs;
    /** "Invalid KEY "VALUE": REASON" texts given by refuseValue(), in reading order. */
    QStringList m_refusedValues;
    /** Keys read by loadSettings() with their default texts, in reading order. */
    QList<QPair<QString, QString>> m_helpKeys;
};

} // namespace vela::utils
