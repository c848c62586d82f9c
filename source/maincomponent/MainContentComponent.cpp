#include "MainContentComponent.h"

MainContentComponent::MainContentComponent(const UIComponent::UpdaterFactory& makeUpdater)
{
    uiComponent =
        makeUpdater ? std::make_unique<UIComponent>(makeUpdater()) : std::make_unique<UIComponent>();
    addAndMakeVisible(uiComponent.get());
    setSize(400, 200);
}

MainContentComponent::~MainContentComponent()
{
    // First: the panel stops its worker and deletes the updater before anything else goes.
    uiComponent.reset();
}

void MainContentComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void MainContentComponent::resized() {}
