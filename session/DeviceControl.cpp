/*
 * Turns each menu choice into one VISA call on the current session and hands the returned status
 * to report, which writes the transcript entry and opens the error box on failure. The handle is
 * read from the shared session state on every call, so a reconnect needs no new object. Only
 * negative statuses count as failure; VISA warnings are positive and are logged like success.
 */
#include "DeviceControl.h"

#include <cstdio>

namespace parlanto {

namespace {

// "STB value: HEX:51 BIN:0101 0001": the value, then bits 7 to 0.
void formatStatusByte(ViUInt16 stb, char (&text)[64]) {
    auto bit = [stb](int n) { return (stb >> n) & 1 ? '1' : '0'; };
    // The array reference keeps sizeof at 64; a plain pointer parameter would shrink the limit to
    // the pointer's size. For 0x51, bits 6, 4 and 0 are set, giving 0101 0001.
    std::snprintf(text, sizeof text, "STB value: HEX:%02X BIN:%c%c%c%c %c%c%c%c", unsigned(stb),
                  bit(7), bit(6), bit(5), bit(4), bit(3), bit(2), bit(1), bit(0));
}

}  // namespace

DeviceControl::DeviceControl(SessionContext context) : m_context(std::move(context)) {}

void DeviceControl::cb_menu_4882(Control4882Item item) {
    VisaLibrary &visa = m_context.visa;
    const ViSession vi = m_context.state.vi;
    switch (item) {
        case Control4882Item::Trigger: {
            const ViStatus status = visa.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT);
            report(status, status < 0 ? "Assert trigger failed" : "Assert trigger");
            break;
        }
        case Control4882Item::ReadStb: {
            // Starts at zero because the value is formatted below even when the read fails; that
            // text is then discarded.
            ViUInt16 stb = 0;
            const ViStatus status = visa.viReadSTB(vi, &stb);
            char text[64];
            formatStatusByte(stb, text);
            report(status, status < 0 ? "Read STB failed" : text);
            break;
        }
        case Control4882Item::Clear: {
            const ViStatus status = visa.viClear(vi);
            report(status, status < 0 ? "Clear device failed" : "Clear device");
            break;
        }
    }
}

void DeviceControl::cb_menu_RENCtrl(RenItem item) {
    struct Row {
        RenItem item;
        ViUInt16 mode;
        const char *text;
    };
    // Looked up by item, so the order of the menu's items cannot change a mode.
    static const Row rows[] = {
        {RenItem::Assert, VI_GPIB_REN_ASSERT, "Assert REN."},
        {RenItem::AssertLlo, VI_GPIB_REN_ASSERT_LLO, "Assert REN and Local Lock Out."},
        {RenItem::Deassert, VI_GPIB_REN_DEASSERT, "Deassert REN."},
        {RenItem::DeassertGtl, VI_GPIB_REN_DEASSERT_GTL, "Deassert REN and Go To Local."},
    };
    // An item without a row would make no VISA call and leave no entry.
    for (const Row &row : rows) {
        if (row.item == item) {
            report(m_context.visa.viGpibControlREN(m_context.state.vi, row.mode), row.text);
            return;
        }
    }
}

void DeviceControl::report(ViStatus status, const char *text) {
    // The entry comes first, so the transcript shows what failed while the
    // box is open.
    m_context.log.append_log_entry(status < 0 ? EntryKind::ERR : EntryKind::CTL, text);
    if (status < 0) {
        show_visa_error(m_context.visa, m_context.ui, m_context.state.vi, status);
    }
}

}  // namespace parlanto
