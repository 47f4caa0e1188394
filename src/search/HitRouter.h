#pragma once
// Hit batches carry no mark of the request they answer: the lines a batch holds are matched to
// what we asked for. A router takes the lines that answer something else than the running search
// (the wishes) before the rest reach the search's results.
#include <QByteArray>

class THitRouter {
public:
    virtual ~THitRouter() = default;
    // payload is the body of a kind-4 datagram: the name, CR, song lines each ended by CR.
    // Returns the body the search's results get: the name and the lines left for them (no
    // line at all: nothing is added).
    virtual QByteArray RouteHits(const QByteArray& payload) = 0;
};
