#pragma once
// The MPEG-2 video decoder of the HDV and program-stream burn-in jobs: created (the program's own or the
// user's), fed by the demultiplexer's video pin, connected to the layer directly or through "CSC" (YUY2,
// then NV12), and checked for both connections once the graph is built. The families word their failure
// texts apart; each gives its own.
#include <QString>
#include <functional>

#include "platform/graph/GraphInterfaces.h"

struct Mpeg2DecoderTexts {
    QString add;                // adding the decoder to the graph
    QString findInput;          // + name and GUID; empty: no look for the input pin first
    QString connectInput;       // + name and GUID
    QString findOutput;         // + name and GUID
    QString unsuitable;         // %1: name and GUID; neither YUY2 nor NV12 reaches "CSC"
    QString toConverter;        // the decoder to "CSC", any other failure
    QString converterToLayer;   // "CSC" to the layer
    QString incompatible;       // + name and GUID; not connected on both sides after the build
    bool retryUnregistered = false; // a second creation when the class is not registered
};

class CMpeg2DecoderStage {
public:
    // `fail` keeps a text as the job's failure and returns the result it is given.
    using FailFn = std::function<HRESULT(HRESULT, const QString&)>;
    CMpeg2DecoderStage(IGraphBuilder* graph, FailFn fail, const Mpeg2DecoderTexts& texts, const QString& name,
                       REFCLSID clsid);

    // Creates and adds "MPEG Decoder Filter", connects the video pin to it and finds its output.
    HRESULT AddAndConnect(IPin* videoPin);
    // The decoder to the layer; a decoder that gives no RGB goes through "CSC". Failures other than a
    // refused connection are left to CheckConnected.
    HRESULT ConnectToLayer(IBaseFilter* layer);
    // After the build: the decoder must be connected on both sides.
    HRESULT CheckConnected(IPin* videoPin);

    // "\r\n\r\nName:\t<name>\r\nGUID:\t<clsid>", as the failure texts end.
    const QString& NameGuid() const { return m_nameGuid; }

private:
    HRESULT Create();

    IGraphBuilder* m_graph;
    FailFn m_fail;
    Mpeg2DecoderTexts m_texts;
    QString m_name;
    CLSID m_clsid;
    QString m_nameGuid;
    ComPtr<IBaseFilter> m_decoder;
    ComPtr<IPin> m_output;
};

