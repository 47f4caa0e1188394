/*
 * Hands out the one trace object, created on first use.
 */
#include "transfer/TransferTrace.h"

TTransferTrace& TTransferTrace::Instance() {
    static TTransferTrace trace;
    return trace;
}
