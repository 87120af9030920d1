// The ONC RPC and VXI-11 codec of the LAN backend: each message as the bytes
// Debian's libtirpc writes for the same values (an implementation that is
// not ours), replies of every kind, record marking split anywhere, and the
// bounds that keep a hostile peer from making us read past a buffer or
// allocate without limit.
#include <QtTest>
#include <cstring>
#include <vector>

#include <rpc/rpc.h>

#include "rpc.h"
#include "vxi11.h"

using namespace pvisa::lan;
using Buf = std::vector<uint8_t>;

// The data tables keep their cells in QVariant, so addColumn<Buf> and QFETCH need Buf registered
// as a metatype. The macro specialises a Qt template and has to stand at global scope, ahead of
// the anonymous namespace.
Q_DECLARE_METATYPE(Buf)

namespace {

// Bytes written by libtirpc's XDR routines into a memory stream.
class TirpcEncoder {
public:
    // The stream writes straight into m_buf and cannot grow. An encode past its 4096 bytes makes
    // the XDR routine return false, which the QVERIFY in the helpers below reports as a failure.
    TirpcEncoder() {
        xdrmem_create(&m_xdr, reinterpret_cast<char *>(m_buf), sizeof m_buf, XDR_ENCODE);
    }
    ~TirpcEncoder() { xdr_destroy(&m_xdr); }
    XDR *xdr() { return &m_xdr; }
    // The XDR routines take a pointer because the same function also decodes, so each helper
    // passes the address of its own parameter. QVERIFY returns from the helper alone when it
    // fails: the test function runs on, but is still counted as failed.
    void u32(u_int v) { QVERIFY(xdr_u_int(&m_xdr, &v)); }
    void i32(int v) { QVERIFY(xdr_int(&m_xdr, &v)); }
    void ushort(u_short v) { QVERIFY(xdr_u_short(&m_xdr, &v)); }
    // xdr_bool works on a bool_t, which is an int wide, so the C++ bool is copied into one first
    // instead of having its address cast.
    void boolean(bool v) {
        bool_t b = v;
        QVERIFY(xdr_bool(&m_xdr, &b));
    }
    // xdr_char widens its argument to an int before writing. Where char is signed, 0x8A therefore
    // goes out as FF FF FF 8A, while ucharacter below writes 00 00 00 8A for the same bits.
    void character(char c) { QVERIFY(xdr_char(&m_xdr, &c)); }
    void ucharacter(u_char c) { QVERIFY(xdr_u_char(&m_xdr, &c)); }
    // Writes a length word, the bytes, and zeros up to the next multiple of four. The const_cast
    // is needed for xdr_bytes' signature only, since encoding reads through the pointer. The ~0u
    // is the largest length accepted, so no limit applies here.
    void bytes(const Buf &b) {
        char *p = const_cast<char *>(reinterpret_cast<const char *>(b.data()));
        u_int n = u_int(b.size());
        QVERIFY(xdr_bytes(&m_xdr, &p, &n, ~0u));
    }
    void string(const char *s) {
        char *p = const_cast<char *>(s);
        QVERIFY(xdr_string(&m_xdr, &p, ~0u));
    }
    // xdr_getpos gives the offset of the next write, which for this stream is the number of bytes
    // produced so far. The result is a copy and outlives the encoder.
    Buf bytesWritten() { return Buf(m_buf, m_buf + xdr_getpos(&m_xdr)); }

private:
    uint8_t m_buf[4096];
    XDR m_xdr;
};

// Takes a plain function pointer, so only lambdas without captures can be passed. A test whose
// message depends on its data row has to set up its own XdrWriter, as repliesWeWriteMatchTirpc
// does.
Buf ours(void (*fill)(rpc::XdrWriter &)) {
    Buf out;
    rpc::XdrWriter w(out);
    fill(w);
    return out;
}

// The message type picks the vxi11::encode overload. The result is the bare message body, with
// neither call header nor record mark, so it can be compared directly with what a TirpcEncoder
// wrote.
template <typename T>
Buf encoded(const T &m) {
    Buf out;
    rpc::XdrWriter w(out);
    vxi11::encode(w, m);
    return out;
}

// Succeeds when the message decodes and uses up the input to the last byte, so trailing bytes
// count as a failure. Opaque fields are a pointer and a length: a caller that reads those bytes
// afterwards must keep b alive, while callers that pass a temporary look at numbers, strings and
// sizes.
template <typename T>
bool decoded(const Buf &b, T &m) {
    rpc::XdrReader r(b.data(), b.size());
    return vxi11::decode(r, m) && r.remaining() == 0;
}

// Spells a message as 32-bit units, most significant byte first: be({3}) gives 00 00 00 03. The
// shift counter must be signed, because the loop ends when it goes from 0 to -8.
Buf be(std::initializer_list<uint32_t> units) {
    Buf out;
    for (uint32_t u : units)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(uint8_t(u >> s));
    return out;
}

Buf concat(Buf a, const Buf &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Six bytes, not a multiple of four, so each message that carries them also needs two bytes of
// padding.
const Buf kData = {'*', 'I', 'D', 'N', '?', '\n'};

}  // namespace

class TestLanRpc : public QObject {
    Q_OBJECT

private slots:
    // --- XDR ---

    void xdrPrimitivesMatchTirpc() {
        // The lengths cover each padding case of interest: "inst0" has five bytes and takes three
        // of padding, the empty array is a length word alone, four bytes take none and one byte
        // takes three. Both sides should come to 44 bytes.
        TirpcEncoder t;
        t.u32(0xDEADBEEF);
        t.i32(-2);
        t.boolean(true);
        t.string("inst0");
        t.bytes({});
        t.bytes({1, 2, 3, 4});
        t.bytes({9});
        const Buf mine = ours([](rpc::XdrWriter &w) {
            w.u32(0xDEADBEEF);
            w.i32(-2);
            w.boolean(true);
            w.string("inst0");
            // An empty opaque may come with a null pointer. It still has to write its length word,
            // or the values after it would shift by four bytes.
            w.opaque(nullptr, 0);
            const uint8_t four[] = {1, 2, 3, 4};
            w.opaque(four, 4);
            const uint8_t one[] = {9};
            w.opaque(one, 1);
        });
        QCOMPARE(mine, t.bytesWritten());
    }

    void xdrReaderRefusesWhatIsNotThere_data() {
        QTest::addColumn<Buf>("input");
        QTest::addColumn<uint32_t>("max");
        QTest::addColumn<bool>("ok");
        // Length 3, then one unit holding 'a', 'b', 'c' and the zero that pads them.
        QTest::newRow("whole") << be({3, 0x61626300}) << 8u << true;
        QTest::newRow("empty") << be({0}) << 8u << true;
        // Seven bytes in all: the three data bytes are there, but the fourth that rounds them up
        // to a unit is not, so the reader has to count padding as part of the item.
        QTest::newRow("padding missing") << concat(be({3}), Buf{'a', 'b', 'c'}) << 8u << false;
        // Twelve bytes follow, enough for nine and their padding. The input is complete, and it is
        // the bound of 8 alone that refuses it.
        QTest::newRow("over the bound") << be({9, 0, 0, 0}) << 8u << false;
        // Here the bound of 100 allows a length of 8, and the four bytes that remain do not.
        QTest::newRow("length past the end") << be({8, 0}) << 100u << false;
        // Rounding up in 32 bits would give 0xFFFFFFFF + 3 = 2, cut down to a multiple of four 0,
        // which would seem to fit. The bound is the largest possible too, so the check against the
        // remaining bytes has to catch this one.
        QTest::newRow("length that wraps when padded")
            << be({0xFFFFFFFF, 0}) << 0xFFFFFFFFu << false;
        QTest::newRow("no length") << Buf{0, 0} << 8u << false;
    }
    void xdrReaderRefusesWhatIsNotThere() {
        QFETCH(Buf, input);
        QFETCH(uint32_t, max);
        QFETCH(bool, ok);
        rpc::XdrReader r(input.data(), input.size());
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        r.opaque(data, size, max);
        QCOMPARE(r.ok(), ok);
        if (!ok) {
            // Sticky: nothing more comes out of a failed reader.
            QCOMPARE(r.u32(), 0u);
            // A failed reader reports nothing remaining, just like one read to its end. This is
            // why decoded() looks at the result of decode and does not rely on remaining() alone.
            QCOMPARE(r.remaining(), size_t(0));
        }
    }

    // --- RPC messages ---

    void callHeaderMatchesTirpc() {
        TirpcEncoder t;
        rpc_msg msg{};
        msg.rm_xid = 0x12345678;
        msg.rm_direction = CALL;
        msg.rm_call.cb_rpcvers = 2;
        msg.rm_call.cb_prog = vxi11::kCoreProgram;
        msg.rm_call.cb_vers = 1;
        msg.rm_call.cb_proc = vxi11::CreateLink;
        // The null authenticator is a flavor and a length, both zero. Credential and verifier are
        // each written this way, two units apiece, which makes the call header ten units or 40
        // bytes.
        msg.rm_call.cb_cred = _null_auth;
        msg.rm_call.cb_verf = _null_auth;
        QVERIFY(xdr_callmsg(t.xdr(), &msg));
        const Buf mine = ours([](rpc::XdrWriter &w) {
            rpc::encodeCall(w, {0x12345678, 2, vxi11::kCoreProgram, 1, vxi11::CreateLink});
        });
        QCOMPARE(mine, t.bytesWritten());

        // The header just written is read back. Nothing may remain after it, because the
        // procedure's arguments begin at the very next byte.
        rpc::XdrReader r(mine.data(), mine.size());
        rpc::CallHeader h;
        QVERIFY(rpc::decodeCall(r, h));
        QCOMPARE(h.xid, 0x12345678u);
        QCOMPARE(h.program, vxi11::kCoreProgram);
        QCOMPARE(h.procedure, uint32_t(vxi11::CreateLink));
        QCOMPARE(r.remaining(), size_t(0));
    }

    // The units are xid, message type 0 for a call, RPC version, program, version and procedure,
    // then a credential of flavor 1 with 8 bytes of body, an empty verifier, and 42 as the first
    // argument.
    void callWithCredentialsIsRead() {
        // AUTH_SYS credentials as other clients send them: skipped, within bounds.
        Buf call =
            be({7, 0, 2, vxi11::kCoreProgram, 1, vxi11::DeviceReadStb, 1, 8, 0xAA, 0xBB, 0, 0, 42});
        rpc::XdrReader r(call.data(), call.size());
        rpc::CallHeader h;
        QVERIFY(rpc::decodeCall(r, h));
        // Reading 42 shows that decodeCall stepped over the credential body and the verifier and
        // left the reader on the arguments.
        QCOMPARE(r.u32(), 42u);

        // A credential body may have at most 400 bytes, and this one announces 404. The resize
        // supplies all of them plus 8 for an empty verifier, so the input is complete and only its
        // size can be the reason to refuse it.
        Buf huge = be({7, 0, 2, vxi11::kCoreProgram, 1, 13, 1, 404});
        huge.resize(huge.size() + 404 + 8);
        rpc::XdrReader r2(huge.data(), huge.size());
        QVERIFY(!rpc::decodeCall(r2, h));

        // Message type 1 marks a reply, which decodeCall must not take for a call even though the
        // unit count would let it start reading.
        const Buf reply = be({7, 1, 0, 0, 0, 0});
        rpc::XdrReader r3(reply.data(), reply.size());
        QVERIFY(!rpc::decodeCall(r3, h));
    }

    void replies_data() {
        QTest::addColumn<Buf>("input");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("kind");
        QTest::addColumn<uint32_t>("low");
        QTest::addColumn<uint32_t>("high");
        QTest::addColumn<uint32_t>("authStat");
        using K = rpc::ReplyHeader::Kind;
        // An accepted reply is xid, type 1, reply status 0, the verifier's flavor and length, then
        // the accept status. The 99 after it stands for the procedure's result, which replies()
        // reads back.
        QTest::newRow("success") << be({5, 1, 0, 0, 0, 0, 99}) << true << int(K::Success) << 0u
                                 << 0u << 0u;
        // The verifier has a body of one unit here. Without skipping it the decoder would take
        // 0xCAFE for the accept status.
        QTest::newRow("success, verifier with a body")
            << be({5, 1, 0, 1, 4, 0xCAFE, 0, 99}) << true << int(K::Success) << 0u << 0u << 0u;
        QTest::newRow("program unavailable")
            << be({5, 1, 0, 0, 0, 1}) << true << int(K::ProgUnavail) << 0u << 0u << 0u;
        QTest::newRow("program mismatch")
            << be({5, 1, 0, 0, 0, 2, 1, 3}) << true << int(K::ProgMismatch) << 1u << 3u << 0u;
        QTest::newRow("procedure unavailable")
            << be({5, 1, 0, 0, 0, 3}) << true << int(K::ProcUnavail) << 0u << 0u << 0u;
        QTest::newRow("garbage arguments")
            << be({5, 1, 0, 0, 0, 4}) << true << int(K::GarbageArgs) << 0u << 0u << 0u;
        QTest::newRow("system error")
            << be({5, 1, 0, 0, 0, 5}) << true << int(K::SystemErr) << 0u << 0u << 0u;
        // A denied reply has reply status 1 and no verifier. Its next unit is the reject status: 0
        // is followed by the lowest and highest RPC version supported, 1 in the next row by one
        // authentication status.
        QTest::newRow("denied: RPC mismatch")
            << be({5, 1, 1, 0, 2, 2}) << true << int(K::RpcMismatch) << 2u << 2u << 0u;
        QTest::newRow("denied: authentication")
            << be({5, 1, 1, 1, 2}) << true << int(K::AuthError) << 0u << 0u << 2u;
        QTest::newRow("unknown accept status")
            << be({5, 1, 0, 0, 0, 6}) << false << 0 << 0u << 0u << 0u;
        QTest::newRow("unknown reject status")
            << be({5, 1, 1, 2, 0}) << false << 0 << 0u << 0u << 0u;
        QTest::newRow("unknown reply status")
            << be({5, 1, 2, 0, 0, 0}) << false << 0 << 0u << 0u << 0u;
        QTest::newRow("a call") << be({5, 0, 2, 0, 0, 0}) << false << 0 << 0u << 0u << 0u;
        QTest::newRow("mismatch cut short")
            << be({5, 1, 0, 0, 0, 2, 1}) << false << 0 << 0u << 0u << 0u;
        // The 408 zero bytes hold the whole announced body and an accept status of 0. Without the
        // limit on the verifier this would pass as a success.
        QTest::newRow("verifier over 400 bytes")
            << concat(be({5, 1, 0, 0, 404}), Buf(404 + 4)) << false << 0 << 0u << 0u << 0u;
        QTest::newRow("empty") << Buf{} << false << 0 << 0u << 0u << 0u;
    }
    void replies() {
        QFETCH(Buf, input);
        QFETCH(bool, ok);
        QFETCH(int, kind);
        rpc::XdrReader r(input.data(), input.size());
        rpc::ReplyHeader h;
        // Rows that expect a refusal stop after this comparison, so the kind and the numbers in
        // them are fillers.
        QCOMPARE(rpc::decodeReply(r, h), ok);
        if (!ok)
            return;
        QCOMPARE(h.xid, 5u);
        QCOMPARE(int(h.kind), kind);
        QTEST(h.low, "low");
        QTEST(h.high, "high");
        QTEST(h.authStat, "authStat");
        // The reader must be left on the first unit of the results, since the caller goes on
        // decoding from there.
        if (h.kind == rpc::ReplyHeader::Kind::Success)
            QCOMPARE(r.u32(), 99u);
    }

    void repliesWeWriteMatchTirpc_data() {
        QTest::addColumn<int>("stat");
        QTest::newRow("success") << int(rpc::AcceptStat::Success);
        QTest::newRow("program mismatch") << int(rpc::AcceptStat::ProgMismatch);
        QTest::newRow("procedure unavailable") << int(rpc::AcceptStat::ProcUnavail);
        QTest::newRow("garbage arguments") << int(rpc::AcceptStat::GarbageArgs);
    }
    void repliesWeWriteMatchTirpc() {
        QFETCH(int, stat);
        TirpcEncoder t;
        rpc_msg msg{};
        msg.rm_xid = 77;
        msg.rm_direction = REPLY;
        msg.rm_reply.rp_stat = MSG_ACCEPTED;
        msg.acpted_rply.ar_verf = _null_auth;
        // The row's number is cast to libtirpc's enum here and to rpc::AcceptStat below, so the
        // two enumerations have to agree in their values.
        msg.acpted_rply.ar_stat = accept_stat(stat);
        // The version range and the results share a union.
        if (rpc::AcceptStat(stat) == rpc::AcceptStat::Success) {
            // A success reply needs a routine for its results. xdr_void writes nothing, so the
            // expected bytes end with the accept status.
            msg.acpted_rply.ar_results.where = nullptr;
            msg.acpted_rply.ar_results.proc =
                reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
        } else {
            // libtirpc writes this range for a program mismatch and ignores it for the other
            // statuses. Our encoder is handed 1, 1 in each row and has to make the same choice.
            msg.acpted_rply.ar_vers.low = 1;
            msg.acpted_rply.ar_vers.high = 1;
        }
        QVERIFY(xdr_replymsg(t.xdr(), &msg));
        const Buf mine = [&] {
            Buf out;
            rpc::XdrWriter w(out);
            rpc::encodeAcceptedReply(w, 77, rpc::AcceptStat(stat), 1, 1);
            return out;
        }();
        QCOMPARE(mine, t.bytesWritten());

        // A denied reply does not depend on the row, so this half runs the same way for each of
        // them.
        TirpcEncoder d;
        rpc_msg denied{};
        denied.rm_xid = 78;
        denied.rm_direction = REPLY;
        denied.rm_reply.rp_stat = MSG_DENIED;
        denied.rjcted_rply.rj_stat = RPC_MISMATCH;
        denied.rjcted_rply.rj_vers.low = 2;
        denied.rjcted_rply.rj_vers.high = 2;
        QVERIFY(xdr_replymsg(d.xdr(), &denied));
        Buf deniedMine;
        rpc::XdrWriter w(deniedMine);
        rpc::encodeDeniedReply(w, 78, rpc::RejectStat::RpcMismatch, 2, 2);
        QCOMPARE(deniedMine, d.bytesWritten());
    }

    // --- record marking ---

    void recordsSplitAnywhere_data() {
        QTest::addColumn<Buf>("stream");
        QTest::addColumn<QList<QByteArray>>("records");
        QTest::addColumn<int>("maxRecord");
        QTest::addColumn<bool>("tooLarge");
        const auto rec = [](const char *s) { return QByteArray(s); };
        // A record mark is four bytes: the top bit says that the fragment is the last of its
        // record, the other 31 give its length. 0x80000003 is a last fragment of three bytes.
        QTest::newRow("one fragment") << concat(be({0x80000003}), Buf{'a', 'b', 'c'})
                                      << QList<QByteArray>{rec("abc")} << 16 << false;
        // Fragments of 2, 0 and 1 bytes. The empty one in the middle lacks the top bit, so it must
        // neither end the record nor stall the assembler.
        QTest::newRow("three fragments")
            << concat(concat(concat(be({2}), Buf{'a', 'b'}), concat(be({0}), Buf{})),
                      concat(be({0x80000001}), Buf{'c'}))
            << QList<QByteArray>{rec("abc")} << 16 << false;
        QTest::newRow("empty record")
            << be({0x80000000}) << QList<QByteArray>{rec("")} << 16 << false;
        QTest::newRow("two records back to back")
            << concat(concat(be({0x80000001}), Buf{'x'}), concat(be({0x80000002}), Buf{'y', 'z'}))
            << QList<QByteArray>{rec("x"), rec("yz")} << 16 << false;
        QTest::newRow("exactly the bound") << concat(be({0x80000004}), Buf{'a', 'b', 'c', 'd'})
                                           << QList<QByteArray>{rec("abcd")} << 4 << false;
        // The mark alone is fed, without a byte of data: 5 against a bound of 4 has to be refused
        // before anything is stored or reserved.
        QTest::newRow("one fragment over the bound")
            << be({0x80000005}) << QList<QByteArray>{} << 4 << true;
        // Each fragment is within the bound of 4 by itself. Their sum, 3 + 2 = 5, is not, and the
        // second mark is enough to tell.
        QTest::newRow("fragments together over the bound")
            << concat(concat(be({3}), Buf{'a', 'b', 'c'}), be({0x80000002})) << QList<QByteArray>{}
            << 4 << true;
        QTest::newRow("the largest length a mark holds")
            << be({0xFFFFFFFF}) << QList<QByteArray>{} << 1 << true;
    }
    void recordsSplitAnywhere() {
        QFETCH(Buf, stream);
        QFETCH(QList<QByteArray>, records);
        QFETCH(int, maxRecord);
        QFETCH(bool, tooLarge);
        // Whole, and byte by byte: the same records either way.
        for (size_t piece : {stream.size(), size_t(1), size_t(3)}) {
            rpc::RecordAssembler a(static_cast<size_t>(maxRecord));
            QList<QByteArray> got;
            bool sawTooLarge = false;
            size_t at = 0;
            while (at < stream.size() && !sawTooLarge) {
                const size_t end = std::min(stream.size(), at + std::max<size_t>(piece, 1));
                size_t pos = at;
                while (pos < end) {
                    size_t used = 0;
                    // feed stops at the end of a record even if bytes are left in the piece, and
                    // reports in used how far it got. Two records in one piece therefore take two
                    // calls, the second starting at pos.
                    const auto res = a.feed(stream.data() + pos, end - pos, used);
                    pos += used;
                    if (res == rpc::RecordAssembler::Result::TooLarge) {
                        sawTooLarge = true;
                        break;
                    }
                    if (res == rpc::RecordAssembler::Result::Record) {
                        got.append(QByteArray(reinterpret_cast<const char *>(a.record().data()),
                                              int(a.record().size())));
                        // The assembler's buffer may not reserve more than the bound, whatever
                        // lengths the marks announced.
                        QVERIFY(a.record().capacity() <= size_t(maxRecord) || a.record().empty());
                    } else {
                        // When no record is complete yet, the assembler must have taken the whole
                        // piece and kept it. Bytes left over here would be lost, as the outer loop
                        // moves on to the next piece.
                        QCOMPARE(pos, end);
                    }
                }
                at = end;
            }
            QCOMPARE(sawTooLarge, tooLarge);
            QCOMPARE(got, records);
        }
    }

    void recordsWeWriteReadBack_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("maxFragment");
        QTest::addColumn<int>("fragments");
        // Even an empty payload needs one fragment, because its mark is what tells the reader that
        // a record ended.
        QTest::newRow("empty") << 0 << 100 << 1;
        QTest::newRow("fits") << 10 << 100 << 1;
        QTest::newRow("exactly one fragment") << 100 << 100 << 1;
        QTest::newRow("one byte more") << 101 << 100 << 2;
        QTest::newRow("byte by byte") << 7 << 1 << 7;
    }
    void recordsWeWriteReadBack() {
        QFETCH(int, size);
        QFETCH(int, maxFragment);
        QFETCH(int, fragments);
        Buf payload(static_cast<size_t>(size));
        // Multiplying by 7 gives a different byte at each index of these payloads, so swapped,
        // repeated or dropped bytes show up in the comparison.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 7);
        Buf stream;
        rpc::appendRecord(stream, payload.data(), payload.size(), size_t(maxFragment));
        // Each fragment adds one four-byte mark. For 101 bytes in fragments of at most 100 that is
        // 101 + 2 * 4 = 109.
        QCOMPARE(stream.size(), payload.size() + 4 * size_t(fragments));
        // The bound is exactly the payload's size, so it must count data only and not the marks.
        // For the empty payload it is 0.
        rpc::RecordAssembler a(payload.size());
        size_t used = 0;
        QCOMPARE(a.feed(stream.data(), stream.size(), used), rpc::RecordAssembler::Result::Record);
        QCOMPARE(used, stream.size());
        QCOMPARE(a.record(), payload);
    }

    // --- portmapper ---

    void getPortCallMatchesTirpc() {
        TirpcEncoder t;
        rpc_msg msg{};
        msg.rm_xid = 1;
        msg.rm_direction = CALL;
        msg.rm_call.cb_rpcvers = 2;
        msg.rm_call.cb_prog = PMAPPROG;
        msg.rm_call.cb_vers = PMAPVERS;
        msg.rm_call.cb_proc = PMAPPROC_GETPORT;
        msg.rm_call.cb_cred = _null_auth;
        msg.rm_call.cb_verf = _null_auth;
        QVERIFY(xdr_callmsg(t.xdr(), &msg));
        // The last field is the port, which the question leaves at 0 because it is what the answer
        // supplies.
        pmap map{vxi11::kCoreProgram, 1, IPPROTO_TCP, 0};
        QVERIFY(xdr_pmap(t.xdr(), &map));
        const Buf expected = t.bytesWritten();
        const Buf mine = rpc::pmap::getPortCall(1, vxi11::kCoreProgram, 1);
        // getPortCall returns a complete record, while libtirpc's memory stream has no record
        // mark. The first four bytes are therefore taken off here and checked on their own below:
        // 40 bytes of header and 16 of arguments make 0x80000038.
        QCOMPARE(Buf(mine.begin() + 4, mine.end()), expected);
        QCOMPARE(Buf(mine.begin(), mine.begin() + 4),
                 be({0x80000000u | uint32_t(expected.size())}));

        uint16_t port = 0;
        const Buf answer = be({1000});
        rpc::XdrReader r(answer.data(), answer.size());
        QVERIFY(rpc::pmap::decodePort(r, port));
        QCOMPARE(port, uint16_t(1000));
        // The port travels as a 32-bit unit. 70000 does not fit in 16 bits and would become 4464
        // if it were just cut down, so it must be refused.
        const Buf bad = be({70000});
        rpc::XdrReader r2(bad.data(), bad.size());
        QVERIFY(!rpc::pmap::decodePort(r2, port));
    }

    // --- VXI-11 messages, against libtirpc's encoding of the standard's types ---

    void createLink() {
        vxi11::CreateLinkParms p{-7, true, 2500, "gpib0,5"};
        TirpcEncoder t;
        t.i32(-7);
        t.boolean(true);
        t.u32(2500);
        t.string("gpib0,5");
        QCOMPARE(encoded(p), t.bytesWritten());
        vxi11::CreateLinkParms back;
        QVERIFY(decoded(encoded(p), back));
        QCOMPARE(back.clientId, -7);
        QVERIFY(back.lockDevice);
        QCOMPARE(back.lockTimeout, 2500u);
        QCOMPARE(back.device, std::string("gpib0,5"));

        // A device name past our bound is refused, not allocated.
        vxi11::CreateLinkParms longName{1, false, 0, std::string(vxi11::kMaxDeviceName + 1, 'x')};
        // The name is one character over the limit and otherwise well formed. The encoder writes
        // it in full, and it is the decoder that has to say no.
        QVERIFY(!decoded(encoded(longName), back));

        vxi11::CreateLinkResp resp{0, 3, 1234, 65536};
        TirpcEncoder tr;
        tr.i32(0);
        tr.i32(3);
        tr.ushort(1234);
        tr.u32(65536);
        QCOMPARE(encoded(resp), tr.bytesWritten());
        vxi11::CreateLinkResp respBack;
        QVERIFY(decoded(encoded(resp), respBack));
        QCOMPARE(respBack.abortPort, uint16_t(1234));
        QCOMPARE(respBack.maxRecvSize, 65536u);
        // 0x10000 in the place of the abort port is the first value past 16 bits. Cut down it
        // would read as port 0.
        QVERIFY(!decoded(be({0, 3, 0x10000, 1}), respBack));
    }

    void writeAndRead() {
        vxi11::WriteParms w{4, 1000, 0, vxi11::kFlagEnd, {kData.data(), uint32_t(kData.size())}};
        TirpcEncoder t;
        t.i32(4);
        t.u32(1000);
        t.u32(0);
        t.i32(vxi11::kFlagEnd);
        t.bytes(kData);
        QCOMPARE(encoded(w), t.bytesWritten());
        vxi11::WriteParms wb;
        // Kept in a variable because wb.data points at bytes rather than owning them, and the
        // comparison below reads through that pointer.
        const Buf wbytes = encoded(w);
        QVERIFY(decoded(wbytes, wb));
        QCOMPARE(Buf(wb.data.data, wb.data.data + wb.data.size), kData);
        QCOMPARE(wb.flags, vxi11::kFlagEnd);

        vxi11::ReadParms r{4, 512, 1000, 0, vxi11::kFlagTermCharSet, '\n'};
        TirpcEncoder tr;
        tr.i32(4);
        tr.u32(512);
        tr.u32(1000);
        tr.u32(0);
        tr.i32(vxi11::kFlagTermCharSet);
        tr.character('\n');
        QCOMPARE(encoded(r), tr.bytesWritten());
        // A termination character above 127 as a signed char: same byte.
        TirpcEncoder neg;
        neg.i32(4);
        neg.u32(512);
        neg.u32(1000);
        neg.u32(0);
        neg.i32(vxi11::kFlagTermCharSet);
        neg.character(char(0x8A));
        vxi11::ReadParms rb;
        // Where char is signed the unit on the wire is FF FF FF 8A, so the decoder has to take the
        // low byte and not refuse the value as too large.
        QVERIFY(decoded(neg.bytesWritten(), rb));
        QCOMPARE(rb.termChar, uint8_t(0x8A));

        vxi11::ReadResp resp{0, vxi11::kReasonEnd, {kData.data(), uint32_t(kData.size())}};
        TirpcEncoder tresp;
        tresp.i32(0);
        tresp.i32(vxi11::kReasonEnd);
        tresp.bytes(kData);
        QCOMPARE(encoded(resp), tresp.bytesWritten());
        vxi11::ReadResp back;
        QVERIFY(decoded(encoded(resp), back));
        QCOMPARE(back.reason, vxi11::kReasonEnd);
        // A zero-length reply is a reply.
        vxi11::ReadResp empty;
        QVERIFY(decoded(be({0, vxi11::kReasonEnd, 0}), empty));
        QCOMPARE(empty.data.size, 0u);
        // Data announced beyond the record: refused.
        QVERIFY(!decoded(be({0, vxi11::kReasonEnd, 100, 0}), empty));
    }

    void generic() {
        vxi11::GenericParms g{2, vxi11::kFlagWaitLock, 300, 2000};
        TirpcEncoder t;
        t.i32(2);
        t.i32(vxi11::kFlagWaitLock);
        t.u32(300);
        t.u32(2000);
        QCOMPARE(encoded(g), t.bytesWritten());

        vxi11::ReadStbResp stb{0, 0x50};
        TirpcEncoder ts;
        ts.i32(0);
        ts.ucharacter(0x50);
        QCOMPARE(encoded(stb), ts.bytesWritten());

        vxi11::LockParms l{2, vxi11::kFlagWaitLock, 5000};
        TirpcEncoder tl;
        tl.i32(2);
        tl.i32(vxi11::kFlagWaitLock);
        tl.u32(5000);
        QCOMPARE(encoded(l), tl.bytesWritten());

        QCOMPARE(encoded(vxi11::LinkId{9}), be({9}));
        QCOMPARE(encoded(vxi11::DeviceError{vxi11::IoTimeout}), be({15}));
        vxi11::DeviceError e;
        // A response that is a single error code: the number from the wire must come out as the
        // enumerator of the same value.
        QVERIFY(decoded(be({11}), e));
        QCOMPARE(e.error, int32_t(vxi11::DeviceLocked));
    }

    void interruptChannel() {
        vxi11::RemoteFunc f{0x7F00001F, 40000, vxi11::kIntrProgram, 1, vxi11::kFamilyTcp};
        TirpcEncoder t;
        t.u32(0x7F00001F);
        // 40000 is above 32767, so a port handled as a signed 16-bit number would show here. On
        // the wire it is a full unit, 00 00 9C 40.
        t.ushort(40000);
        t.u32(vxi11::kIntrProgram);
        t.u32(1);
        t.u32(0);
        QCOMPARE(encoded(f), t.bytesWritten());
        vxi11::RemoteFunc back;
        QVERIFY(decoded(encoded(f), back));
        QCOMPARE(back.hostPort, uint16_t(40000));

        const Buf handle = {'s', 'r', 'q', '1'};
        vxi11::EnableSrqParms e{2, true, {handle.data(), uint32_t(handle.size())}};
        TirpcEncoder te;
        te.i32(2);
        te.boolean(true);
        te.bytes(handle);
        QCOMPARE(encoded(e), te.bytesWritten());
        // The handle is at most 40 bytes.
        const Buf longHandle(41, 'h');
        vxi11::EnableSrqParms eb;
        // 41 bytes, one over the limit and all of them present, so the refusal can only come from
        // the limit.
        QVERIFY(!decoded(encoded(vxi11::EnableSrqParms{2, true, {longHandle.data(), 41}}), eb));

        vxi11::SrqParms s{{handle.data(), uint32_t(handle.size())}};
        TirpcEncoder tsrq;
        tsrq.bytes(handle);
        QCOMPARE(encoded(s), tsrq.bytesWritten());
    }

    void docmd() {
        const Buf in = {1, 2};
        vxi11::DocmdParms d{1, 0, 1000, 0, 0x20000, true, 2, {in.data(), 2}};
        TirpcEncoder t;
        t.i32(1);
        t.i32(0);
        t.u32(1000);
        t.u32(0);
        t.i32(0x20000);
        t.boolean(true);
        t.i32(2);
        t.bytes(in);
        QCOMPARE(encoded(d), t.bytesWritten());
        vxi11::DocmdResp r;
        QVERIFY(decoded(encoded(vxi11::DocmdResp{0, {in.data(), 2}}), r));
        QCOMPARE(r.dataOut.size, 2u);
    }

    void callRecordIsOneFragment() {
        const Buf rec =
            vxi11::callRecord(9, vxi11::kCoreProgram, vxi11::DestroyLink, vxi11::LinkId{3});
        rpc::RecordAssembler a(1024);
        size_t used = 0;
        QCOMPARE(a.feed(rec.data(), rec.size(), used), rpc::RecordAssembler::Result::Record);
        // The assembler hands out the record without its mark, so the header can be decoded from
        // the first byte, and the arguments follow from the same reader.
        rpc::XdrReader r(a.record().data(), a.record().size());
        rpc::CallHeader h;
        QVERIFY(rpc::decodeCall(r, h));
        QCOMPARE(h.procedure, uint32_t(vxi11::DestroyLink));
        vxi11::LinkId lid;
        QVERIFY(vxi11::decode(r, lid));
        QCOMPARE(lid.lid, 3);
        // Both start with values the record does not contain, so peekHeader has to write them for
        // the comparisons to hold.
        uint32_t xid = 0, type = 9;
        QVERIFY(rpc::peekHeader(a.record().data(), a.record().size(), xid, type));
        QCOMPARE(xid, 9u);
        QCOMPARE(type, rpc::kMsgCall);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLanRpc)
#include "tst_lan_rpc.moc"
