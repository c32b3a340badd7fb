// The source and the measuring-data archive: which decoder its archived reports name, how the
// reports an "ARCHIVE:" device reads back are decoded, and the fetch's wait for an archive
// writer that is behind.
#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "network/QV_ArchiveStore.h"
#include "sources/QV_Source.h"

// Chooses the decoder for measuring-data archive reports and applies it. ArchiveDecoder maps the
// device kind's report decoder to an archive decoder; for binary devices the choice depends on the
// peer type. TakeArchiveDecoderReport consumes decoder reports in an archive reader's stream and
// updates FArchiveDecoder. DecodeArchivedReport sends every other report to the processor that
// field names, so a switch applies to the reports that follow it.
TArchiveDecoder TSourceItem::ArchiveDecoder() const {
    if (!FDevice) return TArchiveDecoder::None;
    // As FetchReport decodes the report.
    switch (DeviceKind(FDevice->FDeviceType).decoder) {
        case TReportDecoder::Demo:
            return TArchiveDecoder::SimulatedCard;
        case TReportDecoder::Binary:
            return FDevice->FPeerType.load() == ptESP ? TArchiveDecoder::SecondGeneration
                                                      : TArchiveDecoder::FirstGeneration;
        case TReportDecoder::Archive:
            // An archive that has named no decoder yet is read as first generation.
            return FArchiveDecoder == TArchiveDecoder::None ? TArchiveDecoder::FirstGeneration : FArchiveDecoder;
        default:
            return TArchiveDecoder::None;
    }
}

bool TSourceItem::TakeArchiveDecoderReport(const std::string& raw) {
    TArchiveDecoder named = TArchiveDecoder::None;
    if (!ParseArchiveDecoderReport(raw, named)) return false;
    // An unknown name still consumes the report, so it is never decoded as data, and the stored
    // decoder stays.
    if (named == TArchiveDecoder::None) {
        LogError(FLogID, FName + ".GetReport: archive names an unknown decoder, kept " +
                             ArchiveDecoderName(FArchiveDecoder) + ": " + raw.substr(2));
    } else if (named != FArchiveDecoder) {
        LogLine(FLogID, FName + ".GetReport: archive decoder " + ArchiveDecoderName(named));
        FArchiveDecoder = named;
    }
    return true;
}

void TSourceItem::DecodeArchivedReport(const std::string& raw, std::string& line) {
    if (TakeArchiveDecoderReport(raw)) {
        line.clear();
        return;
    }
    switch (FArchiveDecoder) {
        case TArchiveDecoder::SimulatedCard:
            line = ProcessDemoReport(FDecode, *this, raw);
            break;
        case TArchiveDecoder::SecondGeneration:
            ProcessBinReport(FDecode, *this, raw, line, ptESP);
            break;
        case TArchiveDecoder::FirstGeneration:
            ProcessBinReport(FDecode, *this, raw, line, ptColdfire);
            break;
        case TArchiveDecoder::None:
            // With no decoder named yet, the binary processor runs with its default peer argument.
            ProcessBinReport(FDecode, *this, raw, line);
            break;
    }
}

// Moving out leaves the member empty, so only the first caller gets the pending wait until another
// one is stored.
std::shared_ptr<TQV_ArchiveStore> TSourceItem::TakeArchiveRoomWait() { return std::move(FArchiveRoomWait); }
