// The interface configuration dialogs (USB, GPIB, serial, LAN): a modal dialog
// filled from ConnectionSettings, written back on OK, and a completion
// function that learns the user's answer once the dialog is gone.
#pragma once

#include <cstdint>
#include <functional>

#include <QDialog>
#include <QObject>
#include <QPointer>

#include "ConnectionSettings.h"

class QWidget;

namespace parlanto {

// The buttons of the configuration panels: the last four in every panel,
// HELP in the LAN panel only.
enum class ConfigButton { LOAD, SAVE, OK, CANCEL, HELP };

// The button event that acts; callbacks answer every other event with 0.
inline constexpr int kEventCommit = 1;

class ConfigDialog : public QObject {
    Q_OBJECT
public:
    // Called once with 1 (OK, after the values were stored) or 0 (Cancel),
    // after the dialog has been hidden and destroyed.
    using Completion = std::function<int(int completed)>;
    // Load Setup / Save Setup; they act on the open dialog, which stays open.
    using SetupHook = std::function<int()>;
    // Help of the panel of an interface type; the dialog stays open.
    using HelpHook = std::function<void(uint16_t type)>;

    // The dialogs are shown over `parent` (may be null).
    ConfigDialog(ConnectionSettings &settings, SessionState &state, QWidget *parent = nullptr);
    ~ConfigDialog() override;

    void setLoadSetupHook(SetupHook hook) { m_loadSetup = std::move(hook); }
    void setSaveSetupHook(SetupHook hook) { m_saveSetup = std::move(hook); }
    void setHelpHook(HelpHook hook) { m_help = std::move(hook); }

    // Opens the modal dialog for VISA interface type 1 (GPIB), 4 (serial),
    // 7 (USB) or 6 (LAN) and returns at once with the status of filling it.
    // Other types show nothing, return 0 and never complete. Returns a
    // negative status without showing anything while another configuration
    // dialog is open. The LAN dialog for a raw socket shows a hint on the
    // termination character, and, offline (connecting), starts with it
    // enabled whatever the settings hold.
    int show_config_dialog(uint16_t type, Completion completion);

    // Copies ConnectionSettings into the open dialog's controls, stopping at
    // the first value a control refuses (a ring without that value). Returns
    // 0 or that negative status.
    int fill_config_dialog();
    // Copies the open dialog's controls into ConnectionSettings; only the
    // fields the panel edits change. Returns 0 or the first negative status.
    int read_config_dialog();

    // The button callbacks of the three panels; the same behaviour in all.
    int cb_usb_conf(ConfigButton control, int event);
    int cb_gpib_conf(ConfigButton control, int event);
    int cb_asrl_conf(ConfigButton control, int event);
    int cb_lan_conf(ConfigButton control, int event);

    // The records the dialog edits, for the setup-file commands behind the hooks.
    ConnectionSettings &settings() const { return m_settings; }
    SessionState &state() const { return m_state; }

    // The open dialog, or null.
    QDialog *dialog() const { return m_dialog; }

private:
    int onButton(ConfigButton control, int event);
    void dispatch(uint16_t type, ConfigButton control);
    void discard();
    void prepareLanPanel();
    int complete(int completed);

    ConnectionSettings &m_settings;
    SessionState &m_state;
    QPointer<QWidget> m_parent;
    QPointer<QDialog> m_dialog;
    uint16_t m_type = 0;  // interface type of the open panel
    // Counts opened dialogs, so a button event still queued from a dialog
    // that is already gone cannot act on its successor.
    uint64_t m_generation = 0;
    Completion m_completion;
    SetupHook m_loadSetup;
    SetupHook m_saveSetup;
    HelpHook m_help;
};

}  // namespace parlanto
