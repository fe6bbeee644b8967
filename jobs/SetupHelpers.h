#pragma once
// Small steps every set-up file shares.
#include <memory>

#include "foundation/LastError.h"
#include "jobs/JobSetup.h"
#include "platform/NewOutputFile.h"

template <class Job> JobSetup<Job> BuildFailed(std::unique_ptr<Job>& job, HRESULT hr)
{
    auto r = SetupFailed<Job>(SetupStep::Build, hr, job->GetErrorText());
    job.reset();
    return r;
}

template <class Job> JobSetup<Job> ReadyWith(std::unique_ptr<Job> job, int64_t length)
{
    JobSetup<Job> r;
    r.job = std::move(job);
    r.length = length;
    return r;
}

// A worker's failed Open: its stage and error number (`hr` S_OK: a worker has no result code).
template <class Job> JobSetup<Job> OpenFailed(const Job& job, QString text = {})
{
    auto r = SetupFailed<Job>(SetupStep::Open, S_OK, std::move(text));
    r.failure.stage = job.Stage();
    r.failure.code = job.LastError();
    return r;
}

// The worker's output file beside its final name; false with the failure (the system's last error set).
template <class Job> bool GiveOutput(Job& job, const QString& output, JobSetup<Job>& failure)
{
    CNewOutputFile out;
    if (!out.Create(output)) {
        SetLastErrorFromErrno(out.Error());
        failure = SetupFailed<Job>(SetupStep::Output);
        failure.failure.code = GetLastError();
        return false;
    }
    job.SetOutput(std::move(out));
    return true;
}
