/*
 * Pins how the error types bridge to NSError and what they say: the domain and code of each
 * RequestError case, and the description texts of the decoding, transfer and file-read errors. A
 * wrapped error appears in a TransferError text as its domain and its code in parentheses, so
 * these strings and numbers must stay in step with the exact errors that the other tests expect.
 */
#include <gtest/gtest.h>

#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnect/ResponseDecodingError.hpp"
#include "SonavelConnect/TransferError.hpp"

using namespace SonavelConnect;

TEST(Errors, RequestErrorCodesAndDomain) {
    // Each code is the case's position in this list, from 0 to 6. A connection error has code 0
    // whatever error it wraps.
    const std::pair<RequestError, int> cases[] = {
        {RequestError::connectionError(RequestError::timeout()), 0},
        {RequestError::internalError(FileReadError::fileUnavailable()), 1},
        {RequestError::invalidResponse(), 2},
        {RequestError::handlerRemovedBeforeResponse(), 3},
        {RequestError::readBodyBadInternalState(), 4},
        {RequestError::timeout(), 5},
        {RequestError::cancelled(), 6},
    };
    for (const auto& [error, code] : cases) {
        const auto ns = toNSError(error);
        EXPECT_EQ(ns.domain, "SonavelConnect.RequestError");
        EXPECT_EQ(ns.code, code);
    }
    // The wrapped error's kind can still be read through isConnectionError.
    EXPECT_TRUE(RequestError::connectionError(RequestError::timeout()).isConnectionError(RequestError::Kind::timeout));
}

TEST(Errors, ResponseDecodingErrorTexts) {
    EXPECT_EQ(ResponseDecodingError::unsupportedStatusCode(404).errorDescription(),
              "Response had non-200 status code (404)");
    EXPECT_EQ(ResponseDecodingError::unsupportedStatusCode(500).errorDescription(),
              "Response had non-200 status code (500)");
    EXPECT_EQ(ResponseDecodingError::decodingFailure({}).errorDescription(), "Unable to process response");
    EXPECT_EQ(ResponseDecodingError::incompleteResponse().errorDescription(), "Response was incomplete");
    EXPECT_EQ(ResponseDecodingError::missingData().errorDescription(), "Response had empty data");
    const auto ns = toNSError(ResponseDecodingError::missingData());
    EXPECT_EQ(ns.domain, "SonavelConnect.ResponseDecodingError");
    EXPECT_EQ(ns.code, 3);
    EXPECT_EQ(ns.localizedDescription(), "Response had empty data");
}

TEST(Errors, TransferErrorTexts) {
    const Foundation::NSError inner("D", -7);
    // internal and generic differ only in their prefix, and both render the inner error as its
    // domain followed by its code in parentheses.
    EXPECT_EQ(TransferError::internal(inner).errorDescription(), "Internal error: Code: D (-7)");
    EXPECT_EQ(TransferError::generic(inner).errorDescription(), "Transfer error: Code: D (-7)");
    // The checkExisting texts use fixed kErrChk codes. The bad-response text adds its number after
    // an underscore, here -1, and the decoding-failure text leaves its inner error out.
    EXPECT_EQ(TransferError::checkExistingBadResponse(-1).errorDescription(),
              "Transfer error: Code: kErrChkBadResp_-1");
    EXPECT_EQ(TransferError::checkExistingDecodingFailure(inner).errorDescription(),
              "Transfer error: Code: kErrChkDecResp");
    EXPECT_EQ(TransferError::sessionUnavailable().errorDescription(),
              "The transfer session has expired. Please retry your transfer to reconnect.");
    EXPECT_EQ(TransferError::checkExistingNoResponse().errorDescription(), "Transfer error: Code: kErrChkNoResp");
    EXPECT_EQ(toNSError(TransferError::sessionUnavailable()).code, 4);
    EXPECT_EQ(toNSError(TransferError::checkExistingNoResponse()).code, 5);
    EXPECT_EQ(toNSError(TransferError::sessionUnavailable()).domain, "SonavelConnect.TransferError");
    // A RequestError inside internal shows its own domain and code 6, the cancelled entry in the
    // table above.
    EXPECT_EQ(TransferError::internal(RequestError::cancelled()).errorDescription(),
              "Internal error: Code: SonavelConnect.RequestError (6)");
}

TEST(Errors, FileReadErrorText) {
    const auto ns = toNSError(FileReadError::fileUnavailable());
    EXPECT_EQ(ns.localizedDescription(), "The file could not be found. It may have been moved or deleted.");
    // fileUnavailable has code 0, and its fixed text comes back as the localized description.
    EXPECT_EQ(ns.code, 0);
}
