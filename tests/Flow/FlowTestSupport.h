// Test helpers for the session flow: a wave bank that records what is played, and a
// driver that steps a session frame by frame with a fixed time step, keeps every code
// it queues and the lines of the last frame, and hands the codes to a stand-in for the
// application's dispatcher.
#pragma once

#include "Core/Sounds.h"
#include "Flow/SessionFlow.h"
#include "Platform/Audio.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct PlayedSound
{
    int entry = 0;
    float volume = 0.0f; // as the bank receives it: master volume applied
    float pitch = 0.0f;
    float pan = 0.0f;
    bool operator==(const PlayedSound&) const = default;
};

class RecordingWaveBank final : public QRX::WaveBank
{
public:
    explicit RecordingWaveBank(std::vector<PlayedSound>& played) : m_played(played) {}
    std::size_t EntryCount() const override { return 32; }
    void Play(int entry, float volume, float pitch, float pan) override
    {
        m_played.push_back({entry, volume, pitch, pan});
    }
    std::unique_ptr<QRX::SoundInstance> CreateInstance(int) override { return nullptr; }

private:
    std::vector<PlayedSound>& m_played;
};

// Puts a recording bank in place of the application's sounds, with the audio on and
// the master volume at its start value, for the life of the object.
class SoundRecorder
{
public:
    SoundRecorder()
    {
        AppWaveBank = std::make_unique<RecordingWaveBank>(played);
        AudioOff = false;
        MasterVolume = 0.5f;
    }
    ~SoundRecorder()
    {
        AppWaveBank.reset();
        AudioOff = true;
        MasterVolume = 0.5f;
    }
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    std::vector<int> Entries() const
    {
        std::vector<int> entries;
        for (const PlayedSound& s : played)
            entries.push_back(s.entry);
        return entries;
    }

    std::vector<PlayedSound> played;
};

class SessionDriver
{
public:
    // 1/64 s adds up without rounding, so state times land exactly on whole seconds.
    static constexpr double Dt = 1.0 / 64.0;

    SessionDriver() : session(io, nullptr) {}

    // One frame: the session's update, then its codes to the stand-in dispatcher. The
    // lines of the frame (also those the dispatcher pushed) are kept in `lines`.
    void Step(double dt = Dt)
    {
        const std::vector<std::int32_t> codes = session.RunFrame(dt, captured);
        for (const std::int32_t code : codes)
        {
            queued.push_back(code);
            if (dispatch) dispatch(code);
        }
        lines = std::exchange(session.statusLines, {});
    }

    void StepFor(double seconds, double dt = Dt)
    {
        for (double t = 0.0; t < seconds; t += dt)
            Step(dt);
    }

    // Steps until the condition holds (at most `limit` seconds); false when it never did.
    bool StepUntil(const std::function<bool()>& done, double limit = 120.0)
    {
        for (double t = 0.0; t < limit; t += Dt)
        {
            if (done()) return true;
            Step();
        }
        return done();
    }

    bool Shows(std::int32_t kind, const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const StatusLine& l) { return l.kind == kind && l.text == text; });
    }

    std::string Text(std::int32_t kind) const
    {
        for (const StatusLine& l : lines)
            if (l.kind == kind) return l.text;
        return {};
    }

    bool Queued(std::int32_t code) const
    {
        return std::find(queued.begin(), queued.end(), code) != queued.end();
    }

    // A stand-in for the dispatcher's moves that the flows rely on when no game server
    // is connected.
    void UseOfflineDispatcher()
    {
        dispatch = [this](std::int32_t code)
        {
            switch (code)
            {
            case AppCommand::Spawn:
                session.SetNetState(NetSessionState::Spawned);
                break;
            case AppCommand::Despawn:
                session.SetNetState(NetSessionState::Despawned);
                break;
            case AppCommand::ResetWorld:
                session.ResetCounters();
                break;
            default:
                break;
            }
        };
    }

    boost::asio::io_context io;
    SessionFlow session;
    bool captured = false;
    std::vector<std::int32_t> queued;
    std::vector<StatusLine> lines;
    std::function<void(std::int32_t)> dispatch;
};
